/*
 * Binds the document memory to Python. Each method is a signature, a free function and an access
 * mode, joined in one table that class creation hangs on the type. Opening, inserting, querying,
 * merging and snapshots run with the interpreter lock released, so their lambdas must not touch
 * Python objects; the short reading calls and encode_detail keep the lock. Failures travel back as
 * Result values, and PythonError stands for an exception that is already set.
 */
#include "binding/py_memory.h"

#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "binding/frame.h"
#include "binding/gil.h"
#include "binding/progress_line.h"
#include "binding/py_hsh_code.h"
#include "binding/py_results.h"

namespace quarnel_py {
namespace {

using quarnel::err;
using quarnel::Result;
using quarnel::Status;
using quarnel_core::Memory;
using quarnel_core::MemoryError;
using quarnel_hsh::hsh_code::HSHCode;
using quarnel_hsh::hsh_code::RangeError;

using OpenError = std::variant<quarnel_core::UnknownPrecision, MemoryError>;

// The arguments stand in the order of open()'s parameters. Memory("a.db") alone therefore calls
// open with "light", 50 and 4096.
constexpr Signature kNew{"Memory", arg<PathText>("path"), arg<Text>("precision", "light"),
                         arg<U32>("pos_threshold", 50), arg<U64>("max_context", 4096)};

// The precision word is checked only after all four arguments converted.
Result<std::unique_ptr<Memory>, OpenError> open(PathText::Value path, std::string_view precision,
                                                std::uint32_t pos_threshold,
                                                std::uint64_t max_context) {
  // Parsed before Memory::open, so an unknown word fails without the database file being opened or
  // created.
  auto p = quarnel_core::parse_precision(precision);
  if (!p) return err(OpenError(quarnel_core::UnknownPrecision{}));
  auto m = without_gil([&] { return Memory::open(path.text, *p, pos_threshold, max_context); });
  if (!m) return err(OpenError(std::move(m).error()));
  return std::move(m).value();
}

constexpr Signature kInsert{"insert", arg<Text>("text")};

// The lambda works on a C++ view of the text, which is what allows the interpreter lock to be
// released here. Keeping other calls off the memory meanwhile is the job of the Exclusive entry in
// the method table.
Result<std::uint64_t, MemoryError> insert(PyMemory& self, std::string_view text) {
  return without_gil([&] { return self.value->insert(text); });
}

constexpr Signature kInsertBatch{"insert_batch", arg<TextList>("texts"),
                                 arg<Bool>("show_progress", false)};

// The core fills `ids` as it stores the texts. If it fails, the ids are dropped and the Python
// caller sees just the exception, not which texts were stored before it.
Result<std::vector<std::uint64_t>, PythonError> insert_batch(PyMemory& self, TextList::Value batch,
                                                             bool show_progress) {
  const std::vector<std::string_view>& texts = batch.texts;
  PyObject* list = batch.list;
  std::vector<std::uint64_t> ids;
  ids.reserve(texts.size());
  Memory::CommitObserver observer;
  std::size_t shown = 0;  // texts covered by the lines printed so far
  if (show_progress) {
    // Called from inside the without_gil call below, so it has to take the interpreter lock back
    // before it prints or asks the list for its length.
    observer = [&](std::size_t committed) {
      // The line names the list's length as it is now.
      return GilReleased::current()->held([&] {
        // One line per full hundred, even when a commit passes several. With shown at 0 and
        // committed at 250 it prints 100 and 200, and shown ends at 250; a commit at 320 then
        // starts at (250 / 100 + 1) * 100 = 300. If shown is exactly 100, the next line is 200, so
        // none is printed twice.
        for (std::size_t i = (shown / 100 + 1) * 100; i <= committed; i += 100) {
          if (!write_progress_line(i, static_cast<std::size_t>(PyList_Size(list)))) return false;
          shown = i;
        }
        if (committed > shown) shown = committed;
        return true;
      });
    };
  }
  // Queries and other reading calls waiting for this memory run between
  // two transactions.
  const Memory::Pause pause{
      [&] { return self.borrow.readers_waiting(); }, [&] { self.borrow.pause_for_readers(); },
      [&] { self.borrow.open_to_readers(); }, [&] { self.borrow.close_to_readers(); }};
  // `ids`, `observer`, `pause` and what their lambdas capture by reference all live in this frame,
  // so they must not be used after this call returns.
  auto done = without_gil([&] { return self.value->insert_batch(texts, ids, observer, &pause); });
  // raise() turns the core's error into the Python exception; PythonError carries no detail and
  // just reports that one is set.
  if (!done) {
    raise(done.error());
    return err(PythonError{});
  }
  return ids;
}

constexpr Signature kQuery{"query", arg<Text>("query"), arg<U64>("top_k", 5)};

// Yields plain C++ results. They become Python QueryResult objects after the interpreter lock is
// held again, since creating objects without it is not allowed.
Result<std::vector<quarnel_core::QueryResult>, MemoryError> query(PyMemory& self,
                                                                  std::string_view text,
                                                                  std::uint64_t top_k) {
  return without_gil([&] { return self.value->query(text, top_k); });
}

constexpr Signature kDecode{"decode", arg<Instance<PyQueryResult>>("result")};

// Reads only the result's doc_id: its text may be absent while the
// document's text is known.
std::optional<std::string> decode(PyMemory& self, Instance<PyQueryResult>::Held result) {
  // An empty optional is not an error: to_python turns it into None.
  return self.value->decode(result.object->value.doc_id);
}

constexpr Signature kSnapshot{"snapshot", arg<PathText>("dst")};

Status<MemoryError> snapshot(PyMemory& self, PathText::Value dst) {
  return without_gil([&] { return self.value->snapshot(dst.text); });
}

constexpr Signature kClose{"close"};

// Only merges the index; `self.value` is neither reset nor replaced, so the object can go on being
// used afterwards.
Status<MemoryError> close(PyMemory& self) {
  return without_gil([&] { return self.value->merge(); });
}

// `with Memory(path) as memory:` flushes on the way out, as close() does,
// whether the block raised or not; an exception of the block goes on.
constexpr Signature kEnter{"__enter__"};

PyRef enter(PyMemory& self) {
  PyObject* me = reinterpret_cast<PyObject*>(&self);
  // PyRef takes over a reference and adds none, so the count is raised first. Without this the
  // result would give away a reference that belongs to the caller.
  Py_INCREF(me);
  return PyRef(me);
}

constexpr Signature kExit{"__exit__", arg<Object>("exc_type"), arg<Object>("exc_value"),
                          arg<Object>("traceback")};

// Python passes three exception arguments to __exit__, so they must be accepted, but the flush
// does not depend on them. It calls the C++ close() directly, without going through the method
// table's access a second time.
Result<bool, MemoryError> leave(PyMemory& self, PyObject*, PyObject*, PyObject*) {
  auto closed = close(self);
  // A failed flush is reported even when the block itself raised.
  if (!closed) return err(std::move(closed).error());
  // A true result would make Python swallow the block's exception.
  return false;
}

constexpr Signature kEncodeDetail{"encode_detail", arg<Text>("text")};

// As Encoder.encode_detail, with this memory's encoder.
Result<PyRef, std::variant<MemoryError, PythonError>> encode_detail(PyMemory& self,
                                                                    std::string_view text) {
  std::optional<quarnel_hsh::error::EncodeError> failed;
  PyRef list(tagged_list(self.value->encoder(), text, failed));
  // tagged_list returns null in two cases. `failed` must be looked at first: when encoding failed
  // no Python exception is set, and returning PythonError then would claim one. A text that yields
  // no words gives an empty list, not null.
  if (failed) return err(MemoryError::encode(std::move(*failed)));
  if (!list) return err(PythonError{});
  return list;
}

constexpr Signature kGetStats{"get_stats"};

// Returned by value, so the Python object keeps the counters of this moment and later inserts do
// not change it.
quarnel_core::MemoryStats get_stats(PyMemory& self) { return self.value->get_stats(); }

constexpr Signature kGetDrawerStats{"get_drawer_stats", arg<U8>("feat")};

// The U8 conversion accepts 0 to 255, more than a four-bit feature can hold, so the range check is
// the core's and comes back as RangeError.
Result<quarnel_core::DrawerStats, RangeError> get_drawer_stats(PyMemory& self, std::uint8_t feat) {
  return self.value->drawer_stats(feat);
}

constexpr Signature kScanBucket{"scan_bucket", arg<U8>("feat"), arg<U8>("sim")};

Result<std::vector<std::uint64_t>, RangeError> scan_bucket(PyMemory& self, std::uint8_t feat,
                                                           std::uint8_t sim) {
  return self.value->scan_bucket(feat, sim);
}

// Exclusive marks the calls that change the memory or write its index out; the rest are Shared. A
// new method that modifies `self.value` must be Exclusive, or it could run beside a query that has
// released the interpreter lock. The empty last entry ends the table, and the table must outlive
// the class, because Python keeps pointers into it.
PyMethodDef methods[] = {
    method_def<kInsert, Access::Exclusive, &insert>(
        "Store one text and return its new document id."),
    method_def<kInsertBatch, Access::Exclusive, &insert_batch>(
        "Store every text of the list and return their ids in list order."),
    method_def<kQuery, Access::Shared, &query>(
        "Return up to `top_k` ranked hits, one per document, best first."),
    method_def<kDecode, Access::Shared, &decode>(
        "Return the text of the hit's document, or None when this memory does not hold it."),
    method_def<kSnapshot, Access::Shared, &snapshot>(
        "Write a complete copy of the database to the new file `dst`."),
    method_def<kClose, Access::Exclusive, &close>(
        "Write the index out to the drawer tables; the memory stays usable."),
    method_def<kEnter, Access::Shared, &enter>("Return the memory itself, for a `with` block."),
    method_def<kExit, Access::Exclusive, &leave>(
        "Flush, as close() does, on leaving the block; an exception of the block goes on."),
    method_def<kEncodeDetail, Access::Shared, &encode_detail>(
        "Cut `text` into (word, tag, code) triples with this memory's encoder."),
    method_def<kGetStats, Access::Shared, &get_stats>("Return a copy of the memory's counters."),
    method_def<kGetDrawerStats, Access::Shared, &get_drawer_stats>(
        "Return the keys of drawer `feat` with their document counts and stored sizes."),
    method_def<kScanBucket, Access::Shared, &scan_bucket>(
        "Return the ids, ascending, of documents with a code of this feature and similarity."),
    {},
};

}  // namespace

// Instances come from open() by way of tp_new, so a Memory object exists in Python only once its
// database has been opened.
PyTypeObject* PyMemory::type() {
  static PyTypeObject* type = create_class({
      .name = "_quarnel.Memory",
      .doc = class_doc<kNew>("A memory of documents kept in one SQLite file."),
      .basicsize = sizeof(PyMemory),
      .dealloc = &dealloc_instance<PyMemory>,
      .tp_new = &constructor<PyMemory, kNew, &open>,
      .methods = methods,
  });
  return type;
}

}  // namespace quarnel_py
