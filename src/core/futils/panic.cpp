/*
 * Turns whatever exception escapes a function into text plus a stack. CatchPanic runs the function
 * and, on a throw, calls CurrentPanic inside its handler, which rethrows to learn the type and
 * then adds StackTrace.
 */
#include "core/futils/panic.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace futils {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler returns malloc memory, hence std::free; a name it cannot decode is returned as
  // it came.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string StackTrace() {
  const boost::stacktrace::stacktrace trace;
  std::string out;
  // Frame 0 is this function.
  for (std::size_t i = 1; i < trace.size(); ++i) {
    const auto& frame = trace[i];
    std::string name = frame.name();
    if (name.empty())
      name = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(frame.address()));
    const std::string file = frame.source_file();
    if (file.empty()) {
      out += fmt::format("#{} {}\n", i - 1, name);
    } else {
      out += fmt::format("#{} {} at {}:{}\n", i - 1, name, file, frame.source_line());
    }
  }
  return out;
}

Panic CurrentPanic() {
  Panic p;
  try {
    // With no exception being handled, this rethrow would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    p.value = e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    p.value = "unknown exception of type " + (type ? Demangle(type->name()) : std::string("?"));
  }
  // Taken after unwinding, so the frames lead to the handler and not to the throw.
  p.stack = StackTrace();
  return p;
}

std::optional<Panic> CatchPanic(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return CurrentPanic();
  }
  return std::nullopt;
}

}  // namespace futils
