// TKDBStringsList: the engine's own list of strings, with comma text, name=value access and a
// stream form. Names and values compare through SameString, which ignores case and trailing
// blanks unless a subclass decides otherwise.
//
// Invariant: Count <= Capacity; capacity grows to multiples of GetCapacityIncrement and never
// shrinks. A list belongs to one owner and is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

class TKDBMemoryStream;

class TKDBStringsList : public TKDBBaseObject {
 public:
  TKDBStringsList() = default;
  ~TKDBStringsList() override = default;

  int32_t ReadCount() const { return FCount; }
  int32_t ReadCapacity() const { return FCapacity; }
  const KString& ReadStrings(int32_t Index) const;
  void WriteStrings(int32_t Index, KStringView Value);
  KString GetName(int32_t Index) const;
  KString GetValue(KStringView Name) const;
  // Replaces the value of the first string with that name; a missing name adds nothing.
  void SetValue(KStringView Name, KStringView Value);
  KString GetValueFromIndex(int32_t Index) const;
  // Every string in double quotes (inner double quotes doubled), separated by commas.
  KString ReadCommaText() const;
  void LoadCommaText(KStringView Value);
  // The strings joined with CR LF, nothing after the last.
  KString JoinLines() const;

  void Add(KStringView Value);
  void Delete(int32_t Index);
  // Deletes the first string IndexOf finds; false when none.
  bool Remove(KStringView Value);
  int32_t IndexOf(KStringView Value) const;
  void Clear();
  void Assign(const TKDBStringsList& Source);
  // The platform's string lists are plain arrays of strings here.
  void Assign(const TKDBStringsArray& Source);
  void AssignTo(TKDBStringsArray& Dest) const;
  // Count, then each string with its character count.
  void Save(TKDBMemoryStream& Stream) const;
  // Replaces the contents; a count that the stream cannot hold raises EKDBStreamError.
  void Load(TKDBMemoryStream& Stream);

 public:
  virtual int32_t GetCapacityIncrement() const { return 16; }
  virtual bool SameString(KStringView S1, KStringView S2) const;
  // Doubles double quotes; quotes the whole when it held one, a control character, a blank or a
  // comma.
  virtual KString QuoteIfNeeded(KStringView S) const;
  // The parts before and after the first equals sign; both empty without one.
  virtual KString ExtractName(KStringView S) const;
  virtual KString ExtractValue(KStringView S) const;
  // Called after Add, Delete, Clear and Assign.
  virtual void Changed() {}

 private:
  void CheckIndex(int32_t Index) const;
  void GrowCapacity(int32_t Wanted);

  TKDBStringsArray FStrings;  // FCapacity slots, the first FCount in use
  int32_t FCapacity = 0;
  int32_t FCount = 0;
};

}  // namespace kdb
