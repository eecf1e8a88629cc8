// Interrupting long operations.
//
// A batch insert, the replay at open, a flush or a snapshot can run for
// seconds.  They ask interrupt_requested() at their safe points (between
// transactions, rows or statements): true means the host wants the call to
// end, and the operation stops at that point and returns its Interrupted
// error.  The host (the Python binding) installs the question once; without
// it nothing is ever interrupted.
//
// The question is asked only on the thread that made the call: a helper
// thread that the system starts marks itself with HelperThreadScope, and is
// never interrupted.  The question may run host code (a signal handler), so
// it is asked only where the operation could stop.
#pragma once

namespace quarnel {

// Answers true when the current call should stop.  Cheap when nothing is
// pending: operations may ask once per document or per row.
using InterruptCheck = bool (*)();

// Installs `check` for the whole process (null removes it).
void set_interrupt_check(InterruptCheck check);

// Asks the installed check; false without one, and on a helper thread.
bool interrupt_requested();

// Marks the current thread as a helper for its lifetime.
class HelperThreadScope {
 public:
  HelperThreadScope();
  ~HelperThreadScope();
  HelperThreadScope(const HelperThreadScope&) = delete;
  HelperThreadScope& operator=(const HelperThreadScope&) = delete;
};

}  // namespace quarnel
