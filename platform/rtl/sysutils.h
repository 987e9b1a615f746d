// The class library's general exceptions. Everything the engine and the bridge throw derives
// from Exception, which holds a UTF-16 message; what() gives it in UTF-8.
#pragma once

#include <exception>
#include <string>

#include "platform/rtl/rtltypes.h"

namespace kdb {

class Exception : public std::exception {
 public:
  explicit Exception(KString message);
  explicit Exception(std::string_view utf8Message);
  ~Exception() override = default;

  const KString& Message() const { return FMessage; }
  void SetMessage(KString message);
  const char* what() const noexcept override { return FUtf8.c_str(); }

 private:
  KString FMessage;
  std::string FUtf8;
};

#define KDB_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {              \
   public:                                \
    using Base::Base;                     \
  };

KDB_DECLARE_EXCEPTION(EConvertError, Exception)
KDB_DECLARE_EXCEPTION(ERangeError, Exception)
KDB_DECLARE_EXCEPTION(EListError, Exception)
KDB_DECLARE_EXCEPTION(EInvalidOperation, Exception)
KDB_DECLARE_EXCEPTION(EInvalidArgument, Exception)
KDB_DECLARE_EXCEPTION(EMathError, Exception)
KDB_DECLARE_EXCEPTION(EZeroDivide, EMathError)
KDB_DECLARE_EXCEPTION(EOverflow, EMathError)
KDB_DECLARE_EXCEPTION(EInvalidOp, EMathError)
KDB_DECLARE_EXCEPTION(EThreadError, Exception)
KDB_DECLARE_EXCEPTION(EDatabaseError, Exception)
// The silent abort: the application-level handler ignores it.
KDB_DECLARE_EXCEPTION(EAbort, Exception)

// A failed operating-system call; ErrorCode is the errno value.
class EOSError : public Exception {
 public:
  EOSError(KString message, int errorCode) : Exception(std::move(message)), FErrorCode(errorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// Throws EAbort.
[[noreturn]] void Abort();

// Throws EOSError for errno, with the system's text for it and an optional context. Defined by
// the OS layer (platform/os, oserror.cpp), which alone asks the system for error texts.
[[noreturn]] void RaiseLastOSError(int errorCode, KStringView context = {});

}  // namespace kdb
