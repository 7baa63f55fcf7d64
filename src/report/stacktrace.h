// Stack traces of the calling thread for error reports: return addresses from the unwinder,
// named (function, source file, line) from the process's own debug information with libdw.
#pragma once

#include "report/event.h"

namespace webgate::report {

// The calling thread's stack, oldest call first. The innermost frames that belong to the
// reporting machinery itself (the unwinder, the hook and the logger that called it) are left
// out, so the newest frame is the code that logged. Frames that cannot be named keep their
// address. Never fails; an unwinder that finds nothing gives an empty trace.
Stacktrace currentStacktrace();

}  // namespace webgate::report
