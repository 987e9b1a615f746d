// Parameters of statements, procedures, functions and scripts: typed values with a name and a
// direction, and the lists that create them and find them by name. A parameter holds varying
// values to its defined length, and its failures name it ("parameter" and its name).
#pragma once

#include <cstdint>

#include "engine/base/kdbvalue.h"

namespace kdb {

// Directions of a parameter.
constexpr int32_t ParamTypeUnknown = 0;
constexpr int32_t ParamTypeInput = 1;
constexpr int32_t ParamTypeOutput = 2;
constexpr int32_t ParamTypeInputOutput = 3;
constexpr int32_t ParamTypeResult = 4;

class TKDBParamValue : public TKDBContainedValue {
 public:
  explicit TKDBParamValue(int32_t CharacterSetToUse);

  int32_t ReadParamType() const { return FParamType; }
  void WriteParamType(int32_t Value) { FParamType = Value; }
  const KString& ReadName() const { return FName; }
  void WriteName(KStringView Value) { FName = Value; }

  [[noreturn]] void RaiseTruncationError(const KString& Text, bool HasValue) override;
  [[noreturn]] void RaiseOutOfRangeError(const KString& Text, bool HasValue) override;
  [[noreturn]] void RaiseConversionError(const KString& Text, bool HasValue) override;

  // With type information: direction, name, data type, subtype, defined length, scale and
  // collation, then the value's own stream form. Loading applies the type attributes through
  // the value's setters, so the data-type rules hold for what a stream says.
  void Save(TKDBMemoryStream& Stream) override { Save(Stream, true); }
  void Load(TKDBMemoryStream& Stream) override { Load(Stream, true); }
  virtual void Save(TKDBMemoryStream& Stream, bool SaveTypeInfo);
  virtual void Load(TKDBMemoryStream& Stream, bool LoadTypeInfo);

 private:
  int32_t FParamType = ParamTypeUnknown;
  KString FName;
};

// A list of parameters, created by the list itself when loaded or asked for a new one.
class TKDBParamValues : public TKDBValues {
 public:
  explicit TKDBParamValues(int32_t CharacterSetToUse) : TKDBValues(CharacterSetToUse) {}

  TKDBValue* CreateValue(int32_t Index) override;
  // Borrowed; the list owns it when it owns its values.
  TKDBParamValue* ReadParams(int32_t Index) const { return static_cast<TKDBParamValue*>(ReadItems(Index)); }

  // The first parameter of that name, compared without regard to case; error 401 when none.
  TKDBParamValue* FindByName(KStringView ParamName);
  // A new parameter appended to the list (owned by it when it owns its values).
  TKDBParamValue* CreateNew();
  // Frees every parameter of an owning list and empties it; a borrowing list stays as it is.
  void RemoveAll();

  // Error 401 "The parameter <Name> does not exist".
  [[noreturn]] virtual void RaiseParamNotFound(KStringView Name);
  // The values alone of the output, input-output and result parameters, in list order; both
  // sides must hold the same parameter list.
  virtual void SaveOutputParams(TKDBMemoryStream& Stream);
  virtual void LoadOutputParams(TKDBMemoryStream& Stream);

 protected:
  TKDBParamValues(int32_t CharacterSetToUse, bool OwnsValues) : TKDBValues(CharacterSetToUse, OwnsValues) {}
};

// Parameters owned elsewhere, listed without being freed.
class TKDBReferencedParamValues : public TKDBParamValues {
 public:
  explicit TKDBReferencedParamValues(int32_t CharacterSetToUse) : TKDBParamValues(CharacterSetToUse, false) {}
};

}  // namespace kdb
