// A whole memory opened on a write-ahead table of fuzzed rows, then used.
//
// The input describes the `wal` table: whether it keeps the declared column
// types or has none (so that any value fits), then rows whose record type,
// time stamp, id and code bytes are integers of any size, texts, reals,
// blobs or nulls.  The table lives in an in-memory SQLite database that the
// memory opens by URI, so no file is touched.
//
// Properties: the open fails exactly when a row breaks the read rules
// (judged from SQLite's own storage classes, not by the memory's code);
// otherwise the replay files every applied row's codes under its id, the
// drawers agree with a plain model of the posting lists, the next id passes
// every applied id, later inserts never repeat an id already in the file
// nor one another, and queries return distinct known documents, exactly as
// the query's literal definition ranks them.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/query_literal.h"
#include "fuzz_check.h"
#include "hsh/encoder.h"
#include "hsh/hsh_code.h"

namespace {

using quarnel_core::Memory;

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t byte() { return take<std::uint8_t>(); }
  template <typename T>
  T take() {
    T v{};
    const std::size_t k = std::min(n_, sizeof v);
    std::memcpy(&v, p_, k);
    p_ += k;
    n_ -= k;
    return v;
  }
  std::string bytes(std::size_t want) {
    const std::size_t k = std::min(n_, want);
    std::string s(reinterpret_cast<const char*>(p_), k);
    p_ += k;
    n_ -= k;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// One value to bind: an integer, a real, a text, a blob or null.
struct Value {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double r = 0;
  std::string b;
};

Value integer(std::int64_t v) { return {SQLITE_INTEGER, v, 0, {}}; }

// Mostly what a real writer stores, sometimes anything.
Value fuzz_value(Input& in, std::int64_t usual) {
  const std::uint8_t k = in.byte();
  switch (k % 16) {
    case 0:
      return integer(in.take<std::int64_t>());
    case 1:
      return {SQLITE_FLOAT, 0, static_cast<double>(in.take<std::int32_t>()) / 4, {}};
    case 2:
      return {SQLITE_TEXT, 0, 0, in.bytes(in.byte() % 8)};
    case 3:
      return {SQLITE_BLOB, 0, 0, in.bytes(in.byte() % 8)};
    case 4:
      return {};
    case 5:
      return integer(static_cast<std::int64_t>(k >> 4) - 8);
    default:
      return integer(usual);
  }
}

// The texts queries are made of.
constexpr const char* kQueries[] = {
    "北京大学", "我们在北京大学学习自然语言处理", "他说很好", "今天天气", "", "学习"};

// The codes of the query texts' words, so that fuzzed documents can hold
// them and queries reach every match level.
const std::vector<std::uint32_t>& vocabulary() {
  static const std::vector<std::uint32_t> codes = [] {
    auto enc = quarnel_hsh::encoder::Encoder::with_config({});
    std::vector<std::uint32_t> out;
    for (const char* q : kQueries) {
      auto c = enc->encode(q);
      out.insert(out.end(), c->begin(), c->end());
    }
    return out;
  }();
  return codes;
}

// Code bytes: well formed from a few fuzzed codes, or raw bytes.
Value fuzz_codes(Input& in) {
  const std::uint8_t k = in.byte();
  if (k % 8 == 0) return fuzz_value(in, 0);
  if (k % 8 == 1) return {SQLITE_BLOB, 0, 0, in.bytes(in.byte() % 16)};
  std::vector<std::uint32_t> raws(k >> 5);
  for (auto& r : raws) {
    const auto f = in.byte(), s = in.byte(), a = in.byte();
    r = f % 2 ? vocabulary()[s % vocabulary().size()]
              : quarnel_hsh::hsh_code::HSHCode::pack(f >> 4, s % 4, a % 4).raw();
  }
  return {SQLITE_BLOB, 0, 0, quarnel_hsh::hsh_code::encode_seq(raws)};
}

void bind(sqlite3_stmt* st, int i, const Value& v) {
  switch (v.type) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(st, i, v.i);
      break;
    case SQLITE_FLOAT:
      sqlite3_bind_double(st, i, v.r);
      break;
    case SQLITE_TEXT:
      sqlite3_bind_text(st, i, v.b.data(), static_cast<int>(v.b.size()), SQLITE_TRANSIENT);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(st, i, v.b.data(), static_cast<int>(v.b.size()), SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_bind_null(st, i);
  }
}

void exec(sqlite3* db, const char* sql) {
  FUZZ_CHECK(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK);
}

// A row as SQLite stores it, read back through its storage classes.
struct StoredRow {
  int type_class, time_class, id_class, codes_class;
  std::int64_t type, id;
  std::string codes;
};

std::vector<StoredRow> stored_rows(sqlite3* db) {
  std::vector<StoredRow> rows;
  sqlite3_stmt* st = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(db,
                                "SELECT record_type, timestamp_ms, doc_id, hsh_seq_bytes "
                                "FROM wal ORDER BY seq",
                                -1, &st, nullptr) == SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    StoredRow r;
    r.type_class = sqlite3_column_type(st, 0);
    r.time_class = sqlite3_column_type(st, 1);
    r.id_class = sqlite3_column_type(st, 2);
    r.codes_class = sqlite3_column_type(st, 3);
    r.type = sqlite3_column_int64(st, 0);
    r.id = sqlite3_column_int64(st, 2);
    if (r.codes_class == SQLITE_BLOB) {
      const void* p = sqlite3_column_blob(st, 3);
      r.codes.assign(static_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, 3)));
    }
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  return rows;
}

bool readable(const StoredRow& r) {
  return r.type_class == SQLITE_INTEGER && r.type >= 0 && r.type <= 255 &&
         r.time_class == SQLITE_INTEGER && r.id_class == SQLITE_INTEGER &&
         r.codes_class == SQLITE_BLOB;
}

int counter = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // A database of its own per input: memdb databases live while a
  // connection to them is open.
  const std::string uri = "file:/wal" + std::to_string(++counter) + "?vfs=memdb";
  sqlite3* db = nullptr;
  FUZZ_CHECK(sqlite3_open_v2(uri.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                             nullptr) == SQLITE_OK);
  if (in.byte() % 2) {
    exec(db,
         "CREATE TABLE wal (seq INTEGER PRIMARY KEY AUTOINCREMENT, record_type INTEGER NOT NULL, "
         "timestamp_ms INTEGER NOT NULL, doc_id INTEGER NOT NULL, hsh_seq_bytes BLOB NOT NULL, "
         "checksum INTEGER NOT NULL)");
  } else {
    exec(db,
         "CREATE TABLE wal (seq INTEGER PRIMARY KEY AUTOINCREMENT, record_type, timestamp_ms, "
         "doc_id, hsh_seq_bytes, checksum)");
  }
  sqlite3_stmt* ins = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(db,
                                "INSERT INTO wal (record_type, timestamp_ms, doc_id, "
                                "hsh_seq_bytes, checksum) VALUES (?1, ?2, ?3, ?4, 0)",
                                -1, &ins, nullptr) == SQLITE_OK);
  std::int64_t next_usual_id = 1;
  for (int row = 0; row < 64 && !in.empty(); ++row) {
    const std::int64_t usual_id = next_usual_id;
    bind(ins, 1, fuzz_value(in, 1 + in.byte() % 4));
    bind(ins, 2, fuzz_value(in, 1700000000000));
    const Value id = fuzz_value(in, usual_id);
    bind(ins, 3, id);
    bind(ins, 4, fuzz_codes(in));
    // Constraint failures (a null under NOT NULL) just leave the row out.
    (void)sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_clear_bindings(ins);
    if (id.type == SQLITE_INTEGER && id.i >= usual_id) next_usual_id = id.i + (id.i < INT64_MAX);
  }
  sqlite3_finalize(ins);
  const std::vector<StoredRow> rows = stored_rows(db);
  const bool all_readable = std::all_of(rows.begin(), rows.end(), readable);

  auto opened = Memory::open(uri, quarnel_core::Precision::Light, 50, 4096);
  FUZZ_CHECK(opened.ok() == all_readable);
  if (!opened.ok()) {
    sqlite3_close(db);
    return 0;
  }
  Memory& m = *opened.value();

  // The model: applied ids and, per (feat, key), doc_freq as add() counts it.
  std::set<std::uint64_t> in_file;
  std::uint64_t next_id = 1;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> lists;  // last doc, doc_freq
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::set<std::uint64_t>> buckets;
  for (const StoredRow& r : rows) {
    const auto id = static_cast<std::uint64_t>(r.id);
    if (r.type == 2 || r.type == 3) continue;  // skipped: its id is free
    in_file.insert(id);
    if (id != std::numeric_limits<std::uint64_t>::max()) next_id = std::max(next_id, id + 1);
    const auto codes = quarnel_hsh::hsh_code::decode_seq(r.codes);
    if (!codes) continue;
    for (std::uint32_t raw : *codes) {
      const auto code = quarnel_hsh::hsh_code::HSHCode::from_raw(raw);
      const std::uint32_t list_key = std::uint32_t{code.feat()} << 16 | code.sim_abs();
      auto [it, fresh] = lists.try_emplace(list_key, id, 1);
      if (!fresh && it->second.first != id) {
        it->second = {id, it->second.second + 1};
      }
      buckets[{code.feat(), code.sim()}].insert(id);
    }
  }
  FUZZ_CHECK(m.next_doc_id() == next_id);

  for (std::uint8_t feat = 0; feat < 16; ++feat) {
    const auto stats = m.drawer_stats(feat);
    FUZZ_CHECK(stats.ok());
    std::uint64_t refs = 0;
    for (const auto& [key, freq, bytes] : stats->keys) {
      const auto it = lists.find(std::uint32_t{feat} << 16 | key);
      FUZZ_CHECK(it != lists.end());
      FUZZ_CHECK(freq == it->second.second);
      FUZZ_CHECK(bytes > 0);
      refs += freq;
    }
    FUZZ_CHECK(stats->total_doc_refs == refs);
    for (std::uint8_t sim = 0; sim < 4; ++sim) {
      const auto ids = m.scan_bucket(feat, sim);
      FUZZ_CHECK(ids.ok());
      const auto want = buckets.find({feat, sim});
      const std::vector<std::uint64_t> expected =
          want == buckets.end()
              ? std::vector<std::uint64_t>{}
              : std::vector<std::uint64_t>(want->second.begin(), want->second.end());
      FUZZ_CHECK(ids.value() == expected);
    }
  }
  FUZZ_CHECK(!m.drawer_stats(16).ok());

  // New documents take ids nobody holds.
  std::map<std::uint64_t, std::string> taken;
  quarnel_core::DocTexts taken_texts;  // the same, for the literal query
  for (const char* text : {"北京大学", "", "学习自然语言处理"}) {
    auto id = m.insert(text);
    if (!id.ok()) break;  // the id space may be exhausted; refusing is fine
    FUZZ_CHECK(!in_file.count(id.value()));
    FUZZ_CHECK(taken.emplace(id.value(), text).second);
    FUZZ_CHECK(taken_texts.try_emplace(id.value(), text));
  }
  FUZZ_CHECK(m.merge().ok());
  FUZZ_CHECK(m.get_stats().doc_count == taken.size());

  // Queries: distinct known documents, exactly the hits of the query's
  // literal definition, whatever order and repetition the file's ids have.
  constexpr std::uint64_t kTopKs[] = {0, 1, 3, 50, std::numeric_limits<std::uint64_t>::max()};
  for (int q = 0; q < 3 && !in.empty(); ++q) {
    const char* text = kQueries[in.byte() % std::size(kQueries)];
    const std::uint64_t top_k = kTopKs[in.byte() % std::size(kTopKs)];
    auto hits = m.query(text, top_k);
    FUZZ_CHECK(hits.ok());
    FUZZ_CHECK(hits->size() <= top_k);
    std::set<std::uint64_t> seen;
    for (const auto& h : hits.value()) {
      FUZZ_CHECK(seen.insert(h.doc_id).second);
      FUZZ_CHECK(in_file.count(h.doc_id) || taken.count(h.doc_id));
      const auto known = taken.find(h.doc_id);
      FUZZ_CHECK(m.decode(h.doc_id) ==
                 (known == taken.end() ? std::nullopt : std::optional<std::string>(known->second)));
    }
    std::vector<std::uint32_t> words;
    const auto codes = m.encoder().encode_with_words(text, words);
    FUZZ_CHECK(codes.ok());
    const auto literal =
        quarnel_core::literal_query(m.index(), m.router(), m.working_memory(), taken_texts,
                                    m.words(), m.lengths(), codes.value(), words, top_k);
    FUZZ_CHECK(literal.size() == hits->size());
    for (std::size_t i = 0; i < literal.size(); ++i) {
      const auto& a = literal[i];
      const auto& b = hits.value()[i];
      FUZZ_CHECK(a.doc_id == b.doc_id && a.hsh == b.hsh && a.position == b.position &&
                 a.score == b.score && a.match_level == b.match_level && a.text == b.text);
    }
  }

  opened.value().reset();
  sqlite3_close(db);
  return 0;
}
