// Display text of engine errors.
#include "engine/base/kdberror.h"

#include "engine/base/kdbstring.h"

namespace kdb {

namespace {
// Builds the texts of engine exceptions: the prefixed display text goes to the base class, while
// the bare message is kept beside it. NestedError wraps a failure once per enclosing call,
// rebuilding the whole message from the list of calls the exception carries.
KString DisplayText(int32_t Code, const KString& Msg) {
  if (Code >= 1 && Code <= 9999) return FormatText(u"Kelvra Error #%s ", {IntToKStr(Code)}) + Msg;
  return Msg;
}
}  // namespace

EKDBException::EKDBException(int32_t Code, const KString& Msg)
    : Exception(DisplayText(Code, Msg)), FErrorCode(Code), FErrorMsg(Msg) {}

EKDBException::EKDBException(int32_t Code, const KString& Msg, int32_t Line, int32_t Column)
    : Exception(DisplayText(Code, Msg)),
      FErrorCode(Code),
      FErrorMsg(Msg),
      FErrorLine(Line),
      FErrorColumn(Column) {}

EKDBException NestedError(int32_t Code, const KString& Frame, const KString& InnerMsg,
                          const EKDBException* Inner, int32_t Line, int32_t Column) {
  auto nesting = std::make_shared<TKDBErrorNesting>();
  // Works on a copy, since the inner exception holds its list as shared const data.
  if (Inner != nullptr && Inner->FNesting != nullptr)
    *nesting = *Inner->FNesting;
  else
    nesting->Innermost = InnerMsg;
  std::vector<KString>& frames = nesting->Frames;
  frames.insert(frames.begin(), Frame);
  // The call after the outermost ones joins those left out; the innermost ones stay.
  if (frames.size() > 2 * static_cast<size_t>(NestedErrorEnds)) {
    // With 9 frames after the insert, index 4, until now the fourth outermost, goes; 4 remain at
    // each end.
    frames.erase(frames.begin() + NestedErrorEnds);
    ++nesting->LeftOut;
  }
  KString message;
  size_t open = 0;
  for (size_t index = 0; index < frames.size(); ++index) {
    if (nesting->LeftOut > 0 && index == static_cast<size_t>(NestedErrorEnds)) {
      message += FormatText(u"%s levels left out", {IntToKStr(nesting->LeftOut)}) + u" (";
      ++open;
    }
    message += frames[index] + u" (";
    ++open;
  }
  message += nesting->Innermost;
  // Closes every bracket opened above, the count's included: frames A and B give "A (B
  // (message))".
  message.append(open, u')');
  EKDBException result(Code, message, Line, Column);
  result.FNesting = std::move(nesting);
  result.FLogged = Inner != nullptr && Inner->FLogged;
  return result;
}

}  // namespace kdb
