// The exported class: a thin face over the process-wide LogCore.
#include "quillet.hpp"

#include "log_core.hpp"

// The usual put's whole path in one piece of code, among the library's other
// hot code: a put after a sleep finds its instructions on one or two lines
// of one page. (Its ways off that path are calls, kept apart.)
[[gnu::hot, gnu::flatten]] void Quillet::put(const std::string& file_name, const std::string& tag,
                                             const std::string& text) {
  quillet::LogCore::put_line(file_name, tag, text);
}

void Quillet::sync() {
  quillet::instance()->sync();
}

// Defined here rather than in the header so that, like put and sync, they are
// symbols of the library itself.
Quillet& Quillet::operator=(const Quillet&) = default;
Quillet& Quillet::operator=(Quillet&&) noexcept = default;
