"""Quick start: build codes and score them.

Run after `pip install .`:  python3 examples/quickstart.py
"""
import _quarnel as q

code = q.HSHCode(3, 0x12, 0x05)
print("a code:", code, "raw =", code.raw)
print("field by field:", code.feat, code.sim, code.abs)

print("direction score of 0 and 0x80000:", q.hsh32_direction_score(0, 0x80000))
print("score of an equal pair:", q.hsh32_compute_score(0x12345, 0x12345, 7, 7, 10.0))
print("score of a complementary pair:", q.hsh32_compute_score(0, 0xFFFFF, 0, 0, 0.0))
