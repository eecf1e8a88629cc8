"""The five 32-bit scoring functions, to the exact 32-bit float results."""
import math

import pytest

import _quarnel as q


@pytest.mark.parametrize(
    "func, args, want",
    [
        (q.hsh32_direction_score, (0, 0), 1.0),
        (q.hsh32_direction_score, (0, 0xFFFFF), 9.5367431640625e-07),
        (q.hsh32_direction_score, (0, 0x80000), 0.5),
        (q.hsh32_position_score, (10, 10), 1.0),
        (q.hsh32_position_score, (0, 255), 0.0),
        (q.hsh32_position_score, (0, 51), 0.800000011920929),
        (q.hsh32_frequency_score, (0,), 0.5),
        (q.hsh32_frequency_score, (1,), 0.8465735912322998),
        (q.hsh32_frequency_score, (1e9,), 1.0),
        (q.hsh32_frequency_score, (-2,), 1.0),
        (q.hsh32_frequency_score, (-1,), -math.inf),
        (q.hsh32_frequency_score, (math.nan,), 1.0),
        (q.hsh32_compute_score, (0, 0, 0, 0, 0.0), (0.949999988079071, False)),
        (q.hsh32_compute_score, (0x12345, 0x12345, 7, 7, 10.0), (1.0, False)),
        (q.hsh32_compute_score, (0, 0xFFFFF, 0, 0, 0.0), (-0.12500034272670746, True)),
        (q.hsh32_compute_score, (0x80000, 0x7FFFF, 0, 255, 0.0), (-0.37499967217445374, True)),
    ],
)
def test_exact_scores(func, args, want):
    assert func(*args) == want


@pytest.mark.parametrize(
    "args, want",
    [
        ((0x12345, 0xEDCBA), True),
        ((0x12345, 0xEDCBA, 0), True),
        ((0, 0), False),
        ((0x80000, 0x7F000), True),
        ((0x80000, 0x7F000, 4000), False),
        ((0x80000, 0x7F000, None), True),
        # the sum wraps at 2**32
        ((0xFFFFFFFF, 0x100000), True),
    ],
)
def test_antonym(args, want):
    assert q.hsh32_is_antonym(*args) is want


def test_keywords_and_numeric_conversions():
    class Num:
        def __float__(self):
            return 1.0

    assert q.hsh32_compute_score(sim_q=0, sim_d=0, abs_q=0, abs_d=0, freq_d=0) == (0.949999988079071, False)
    assert q.hsh32_frequency_score(Num()) == q.hsh32_frequency_score(1.0)
    assert q.hsh32_is_antonym(sim_b=0xEDCBA, sim_a=0x12345, tolerance=0) is True


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda: q.hsh32_frequency_score("1"), TypeError, "freq"),
        (lambda: q.hsh32_is_antonym(0, 0, 1.5), TypeError, "tolerance"),
        (lambda: q.hsh32_direction_score(0, 0.0), TypeError, "sim_d"),
        (lambda: q.hsh32_compute_score(-1, 0, 0, 0, 0.0), OverflowError, None),
        (lambda: q.hsh32_compute_score(0, 0, 0, 256, 0.0), OverflowError, None),
        (lambda: q.hsh32_is_antonym(0, 2**32), OverflowError, None),
    ],
)
def test_argument_errors(call, exc, name):
    with pytest.raises(exc) as info:
        call()
    if name:
        assert str(info.value).startswith(f"argument '{name}': ")
    else:
        assert "argument '" not in str(info.value)
