// The engine's exception family and the thrower used at every throw site.
//
// Every failure inside the engine is an exception derived from
// kvl::AbstractException, carrying a numeric code, the streamed message,
// a details text and the place of the throw. Throw sites write one statement:
//
//     THROWF(kvl::InputException) << "Invalid address: " << address;
//
// The thrower collects the message and raises the exception when the
// statement ends (from its destructor). A message always ends in a line
// feed, and the details of a thrown exception are a single line feed.
//
// what() renders
//   "Exception class <type> thrown in function <fn> at <file>, line <n>: <message>[: <details>]"
// with <type> the dynamic class of the exception.
//
// Thread safety: an exception object belongs to one thread; what() writes a
// cached text, so one object must not be rendered from two threads at once.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <type_traits>

namespace kvl {

class AbstractException : public std::exception {
public:
  explicit AbstractException(int code) noexcept : m_code(code) {}
  AbstractException(const AbstractException&) = default;
  AbstractException& operator=(const AbstractException&) = default;
  ~AbstractException() override;

  // Builds the full text again on every call; the returned characters stay
  // valid until the next call or the destruction of the exception.
  const char* what() const noexcept override;

  int getCode() const noexcept { return m_code; }
  const std::string& getMessage() const noexcept { return m_message; }
  const std::string& getDetails() const noexcept { return m_details; }
  const std::string& getFile() const noexcept { return m_file; }
  const std::string& getFunction() const noexcept { return m_function; }
  int getLine() const noexcept { return m_line; }

  void setMessage(const std::string& message);
  void setDetails(const std::string& details);
  void setFile(const std::string& file);
  void setFunction(const std::string& function);
  void setLine(int line) noexcept { m_line = line; }

private:
  int m_code;
  std::string m_message;
  std::string m_details;
  std::string m_file;
  int m_line = 0;
  std::string m_function;
  mutable std::string m_what;
};

// Grouping classes, never thrown themselves.
class CriticalException : public AbstractException {
public:
  using AbstractException::AbstractException;
};
class RecoverableException : public AbstractException {
public:
  using AbstractException::AbstractException;
};

// Classes whose code is passed by the thrower (the value in kDefaultCode).
#define KVL_CODED_EXCEPTION(Name, Base, Code)                   \
  class Name : public Base {                                    \
  public:                                                       \
    static constexpr int kDefaultCode = Code;                   \
    explicit Name(int code) noexcept : Base(code) {}            \
  }
// Classes whose code is fixed by the class.
#define KVL_FIXED_EXCEPTION(Name, Base, Code)                   \
  class Name : public Base {                                    \
  public:                                                       \
    static constexpr int kDefaultCode = Code;                   \
    Name() noexcept : Base(Code) {}                             \
  }

KVL_CODED_EXCEPTION(InternalException, CriticalException, 1);
KVL_CODED_EXCEPTION(IOException, RecoverableException, 2);
KVL_CODED_EXCEPTION(InputException, RecoverableException, 3);
KVL_FIXED_EXCEPTION(ClassNotFoundException, CriticalException, 11);
KVL_FIXED_EXCEPTION(AccessTypeException, CriticalException, 12);
KVL_FIXED_EXCEPTION(BadAddressException, CriticalException, 13);
KVL_FIXED_EXCEPTION(IndexException, CriticalException, 14);
KVL_FIXED_EXCEPTION(PrefixNotFoundException, RecoverableException, 16);

#undef KVL_CODED_EXCEPTION
#undef KVL_FIXED_EXCEPTION

// The namespace-qualified name of a function, from the compiler's full
// signature ("void kvl::Memspace::getUUID() const" -> "kvl::Memspace::getUUID").
// A text without a parameter list is returned unchanged.
std::string qualifiedFunctionName(const char* signature);

// When an exception is being handled while another is unwinding, writes the
// framed report of the in-flight exception to standard error.
void reportInFlightException() noexcept;

template <typename E>
class ExceptionThrower {
public:
  ExceptionThrower() : m_exception(makeException()) {}
  ExceptionThrower(const ExceptionThrower&) = delete;
  ExceptionThrower& operator=(const ExceptionThrower&) = delete;

  // Raises the exception unless disarmed (see class comment).
  ~ExceptionThrower() noexcept(false) {
    reportInFlightException();
    if (m_disarmed) return;
    m_message << std::endl;
    m_details << std::endl;
    m_exception.setMessage(m_message.str());
    m_exception.setDetails(m_details.str());
    throw E(m_exception);
  }

  ExceptionThrower& setLocation(const char* file, const char* function, int line) {
    return guarded([&] {
      m_exception.setFile(file);
      m_exception.setFunction(qualifiedFunctionName(function));
      m_exception.setLine(line);
    });
  }

  template <typename T>
  ExceptionThrower& operator<<(const T& value) {
    return guarded([&] { (m_to_message ? m_message : m_details) << value; });
  }

private:
  static E makeException() {
    if constexpr (std::is_constructible_v<E, int>) {
      return E(E::kDefaultCode);
    } else {
      return E();
    }
  }

  // A failure while building the message passes on unchanged; the thrower
  // then raises nothing when the unwinding destroys it.
  template <typename F>
  ExceptionThrower& guarded(F&& step) {
    try {
      step();
    } catch (...) {
      m_disarmed = true;
      throw;
    }
    return *this;
  }

  E m_exception;
  std::ostringstream m_message;
  std::ostringstream m_details;
  bool m_disarmed = false;
  bool m_to_message = true;
};

}  // namespace kvl

// One-statement throw: THROWF(kvl::InternalException) << "text" << value;
#define THROWF(E) ::kvl::ExceptionThrower<E>().setLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
