/*
 * Defines the classes that carry core results into Python. A binding method returns a core struct
 * by value, to_python picks the class through WrapperOf and moves the struct into a new instance,
 * and the getters here convert one field at each attribute read. The instances hold no link to the
 * memory they came from, so they stay readable whatever happens to it.
 */
#include "binding/py_results.h"

#include "binding/frame.h"
#include "binding/reprs.h"

namespace quarnel_py {
namespace {

using quarnel_core::DrawerStats;
using quarnel_core::MemoryStats;
using quarnel_core::QueryResult;

// `hsh` comes out as a plain int, not as an HSHCode object. `text` may be absent, which Python
// sees as None.
PyGetSetDef query_result_getset[] = {
    getter_def<PyQueryResult, [](const QueryResult& r) { return r.hsh; }>("hsh"),
    getter_def<PyQueryResult, [](const QueryResult& r) { return r.doc_id; }>("doc_id"),
    getter_def<PyQueryResult, [](const QueryResult& r) { return r.position; }>("position"),
    getter_def<PyQueryResult, [](const QueryResult& r) { return r.match_level; }>("match_level"),
    getter_def<PyQueryResult, [](const QueryResult& r) { return r.score; }>("score"),
    getter_def<PyQueryResult, [](const QueryResult& r) { return r.text; }>("text"),
    getter_def<PyQueryResult, [](const QueryResult& r) { return r.words_found; }>("words_found"),
    {},
};

// The names given as strings are the Python attribute names; the empty last entry ends the table,
// here as in the other two.
PyGetSetDef memory_stats_getset[] = {
    getter_def<PyMemoryStats, [](const MemoryStats& s) { return s.doc_count; }>("doc_count"),
    getter_def<PyMemoryStats, [](const MemoryStats& s) { return s.next_doc_id; }>("next_doc_id"),
    getter_def<PyMemoryStats, [](const MemoryStats& s) { return s.working_memory_capacity; }>(
        "working_memory_capacity"),
    getter_def<PyMemoryStats, [](const MemoryStats& s) { return s.working_memory_used; }>(
        "working_memory_used"),
    getter_def<PyMemoryStats, [](const MemoryStats& s) { return s.token_store_buffer_size; }>(
        "token_store_buffer_size"),
    getter_def<PyMemoryStats, [](const MemoryStats& s) { return s.precision; }>("precision"),
    {},
};

// The lambda for `keys` returns a copy, which is converted again at each read. Changing the
// returned object leaves the stats as they were, and a loop does better to read it once.
PyGetSetDef drawer_stats_getset[] = {
    getter_def<PyDrawerStats, [](const DrawerStats& s) { return s.feat; }>("feat"),
    getter_def<PyDrawerStats, [](const DrawerStats& s) { return s.key_count; }>("key_count"),
    getter_def<PyDrawerStats, [](const DrawerStats& s) { return s.total_doc_refs; }>(
        "total_doc_refs"),
    getter_def<PyDrawerStats, [](const DrawerStats& s) { return s.keys; }>("keys"),
    {},
};

}  // namespace

// basicsize must be that of the whole wrapper struct, since the C++ value lives inside the Python
// object and dealloc_instance is given the same type.
PyTypeObject* PyQueryResult::type() {
  static PyTypeObject* type = create_class({
      .name = "_quarnel.QueryResult",
      .doc = "",
      .basicsize = sizeof(PyQueryResult),
      .dealloc = &dealloc_instance<PyQueryResult>,
      .tp_repr = &repr<PyQueryResult, [](const QueryResult& r) { return repr_of(r); }>,
      .getset = query_result_getset,
  });
  return type;
}

// Without a tp_repr, printing one shows Python's default object text; the same holds for
// DrawerStats.
PyTypeObject* PyMemoryStats::type() {
  static PyTypeObject* type = create_class({
      .name = "_quarnel.MemoryStats",
      .doc = "",
      .basicsize = sizeof(PyMemoryStats),
      .dealloc = &dealloc_instance<PyMemoryStats>,
      .getset = memory_stats_getset,
  });
  return type;
}

PyTypeObject* PyDrawerStats::type() {
  static PyTypeObject* type = create_class({
      .name = "_quarnel.DrawerStats",
      .doc = "",
      .basicsize = sizeof(PyDrawerStats),
      .dealloc = &dealloc_instance<PyDrawerStats>,
      .getset = drawer_stats_getset,
  });
  return type;
}

}  // namespace quarnel_py
