#include "report/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <elfutils/libdwfl.h>

namespace webgate::report {

namespace {

constexpr int kMaxFrames = 128;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string ownExecutable() {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Frames of the reporter and of the logger above it say nothing about the fault.
bool isReportingFrame(const std::string& function) {
  return function.starts_with("webgate::report::SentryHook::") ||
         function.starts_with("webgate::base::Logger::") ||
         function.starts_with("webgate::base::log");
}

// One libdw session over the process's mappings, kept between traces because reading the
// debug information is the costly part. It is rebuilt when an address falls outside every
// known module (a library loaded since). libdw is not thread-safe: every use holds mutex_.
class Symbolizer {
 public:
  ~Symbolizer() {
    if (dwfl_ != nullptr)
      dwfl_end(dwfl_);
  }

  void name(Frame& frame) {
    std::lock_guard lock(mutex_);
    // The unwinder gives return addresses, which point after the call; the call itself,
    // and so its line, is one byte before.
    const Dwarf_Addr addr = frame.instructionAddr - 1;
    Dwfl_Module* module = find(addr);
    if (module == nullptr)
      return;
    const char* moduleName =
        dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (moduleName != nullptr) {
      frame.package = moduleName;
      frame.inApp = frame.package == executable_;
    }
    if (const char* symbol = dwfl_module_addrname(module, addr); symbol != nullptr) {
      frame.function = demangle(symbol);
    }
    if (Dwfl_Line* line = dwfl_module_getsrc(module, addr); line != nullptr) {
      int lineno = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
          file != nullptr) {
        frame.absPath = file;
        frame.filename = baseName(frame.absPath);
        frame.lineno = lineno;
      }
    }
  }

 private:
  Dwfl_Module* find(Dwarf_Addr addr) {
    if (dwfl_ == nullptr && !load())
      return nullptr;
    if (Dwfl_Module* module = dwfl_addrmodule(dwfl_, addr); module != nullptr)
      return module;
    if (!load())
      return nullptr;
    return dwfl_addrmodule(dwfl_, addr);
  }

  bool load() {
    if (dwfl_ != nullptr)
      dwfl_end(dwfl_);
    executable_ = ownExecutable();
    dwfl_ = dwfl_begin(&callbacks_);
    if (dwfl_ == nullptr)
      return false;
    dwfl_report_begin(dwfl_);
    const int rc = dwfl_linux_proc_report(dwfl_, ::getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
    if (rc != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  char* debuginfoPath_ = nullptr;
  Dwfl_Callbacks callbacks_{
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = &debuginfoPath_,
  };
  Dwfl* dwfl_ = nullptr;
  std::string executable_;
};

Symbolizer& symbolizer() {
  static Symbolizer instance;
  return instance;
}

}  // namespace

Stacktrace currentStacktrace() {
  std::array<void*, kMaxFrames> addrs{};
  const int n = std::max(::backtrace(addrs.data(), kMaxFrames), 0);
  std::vector<Frame> newestFirst(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < newestFirst.size(); ++i) {
    newestFirst[i].instructionAddr = reinterpret_cast<std::uintptr_t>(addrs[i]);
    symbolizer().name(newestFirst[i]);
  }
  // Frames of the unwinder itself may come first (a sanitizer's interceptor of backtrace):
  // drop everything up to this function's own frame, then the reporting frames above it.
  auto from = std::find_if(newestFirst.begin(), newestFirst.end(), [](const Frame& f) {
    return f.function.starts_with("webgate::report::currentStacktrace");
  });
  from = from == newestFirst.end() ? newestFirst.begin() : from + 1;
  from = std::find_if_not(from, newestFirst.end(),
                          [](const Frame& f) { return isReportingFrame(f.function); });
  return Stacktrace{std::vector<Frame>(std::make_reverse_iterator(newestFirst.end()),
                                       std::make_reverse_iterator(from))};
}

}  // namespace webgate::report
