#include "core/utils/Exception.hpp"

#include "core/utils/Demangle.hpp"

#include <iostream>
#include <typeinfo>

namespace kvl {

namespace {

// "class " followed by the demangled name of the dynamic type.
std::string className(const std::type_info& type) { return "class " + demangledName(type); }

}  // namespace

AbstractException::~AbstractException() = default;

const char* AbstractException::what() const noexcept {
  try {
    std::ostringstream text;
    text << "Exception " << className(typeid(*this)) << " thrown in function " << m_function
         << " at " << m_file << ", line " << m_line << ": " << m_message;
    if (!m_details.empty()) text << ": " << m_details;
    m_what = text.str();
  } catch (...) {
    // Out of memory while rendering: the message alone is better than nothing.
    return m_message.c_str();
  }
  return m_what.c_str();
}

void AbstractException::setMessage(const std::string& message) {
  if (&message != &m_message) m_message = message;
}
void AbstractException::setDetails(const std::string& details) {
  if (&details != &m_details) m_details = details;
}
void AbstractException::setFile(const std::string& file) {
  if (&file != &m_file) m_file = file;
}
void AbstractException::setFunction(const std::string& function) {
  if (&function != &m_function) m_function = function;
}

std::string qualifiedFunctionName(const char* signature) {
  const std::string text(signature ? signature : "");
  // The parameter list opens at the first '(' outside template brackets,
  // skipping the one of "operator()".
  int angle = 0;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      if (text.compare(i, 2, "<<") == 0 && i >= 8 && text.compare(i - 8, 8, "operator") == 0) {
        ++i;
        continue;
      }
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == '(' && angle == 0) {
      if (i >= 8 && text.compare(i - 8, 8, "operator") == 0 && text.compare(i, 2, "()") == 0) {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return text;
  // The name starts after the last space outside template brackets before it
  // (the space that ends the return type).
  std::size_t start = 0;
  angle = 0;
  for (std::size_t i = open; i-- > 0;) {
    char c = text[i];
    if (c == '>') ++angle;
    else if (c == '<') { if (angle > 0) --angle; }
    else if (c == ' ' && angle == 0) {
      start = i + 1;
      break;
    }
  }
  return text.substr(start, open - start);
}

void reportInFlightException() noexcept {
  std::exception_ptr other = std::current_exception();
  if (!other || std::uncaught_exceptions() == 0) return;
  try {
    std::cerr << "\n!!!!!!\n!!!!!!\n" << "About to throw, when there is other uncaught exception:\n";
    try {
      std::rethrow_exception(other);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Unknown other exception!\n";
    }
    std::cerr << "\n!!!!!!\n!!!!!!\n";
  } catch (...) {
    // Standard error itself failed: nothing more can be reported.
  }
}

}  // namespace kvl
