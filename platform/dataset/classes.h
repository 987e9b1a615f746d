// The general classes of the class library the engine components stand on: streams (memory and
// disk files), string lists, and the component with its owner, owned components and
// notifications. Ownership follows the library's model: a component created with an owner is
// freed by that owner (last created first); one without an owner belongs to whoever made it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/rtl/rtltypes.h"
#include "platform/rtl/sysutils.h"

namespace kdb {

namespace os {
class TOSFile;
}

KDB_DECLARE_EXCEPTION(EStreamError, Exception)
KDB_DECLARE_EXCEPTION(EReadError, EStreamError)
KDB_DECLARE_EXCEPTION(EWriteError, EStreamError)
KDB_DECLARE_EXCEPTION(EFOpenError, EStreamError)
KDB_DECLARE_EXCEPTION(EFCreateError, EStreamError)
KDB_DECLARE_EXCEPTION(EComponentError, Exception)
KDB_DECLARE_EXCEPTION(EStringListError, EListError)

inline constexpr const char16_t* SReadError = u"Stream read error";
inline constexpr const char16_t* SWriteError = u"Stream write error";
inline constexpr const char16_t* SFOpenError = u"Cannot open file \"%s\". %s";
inline constexpr const char16_t* SFCreateError = u"Cannot create file \"%s\". %s";
inline constexpr const char16_t* SInvalidComponentName = u"'%s' is not a valid component name";
inline constexpr const char16_t* SDuplicateComponentName = u"A component named %s already exists";
inline constexpr const char16_t* SListIndexError = u"List index out of bounds (%s)";
inline constexpr const char16_t* SDuplicateString = u"String list does not allow duplicates";
inline constexpr const char16_t* SSortedListError = u"Operation not allowed on sorted list";

// ---------------------------------------------------------------------------------------------
// Streams: a byte sequence with a position. Reads and writes answer the bytes moved; the
// Buffer forms raise when fewer bytes move than asked.

enum TSeekOrigin : int32_t { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Answers the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  int64_t ReadPosition() { return Seek(0, soCurrent); }
  void WritePosition(int64_t value) { Seek(value, soBeginning); }
  virtual int64_t ReadSize();
  // Resizes the stream; the base cannot and raises EStreamError.
  virtual void WriteSize(int64_t value);

  // EReadError / EWriteError unless exactly count bytes moved.
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);
  // Copies count bytes from source's position (0: all of source from its start); answers the
  // bytes copied. A short read raises EReadError.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream in memory. Writing beyond the end grows it; the position may lie past the end
// (reads there give nothing, a write there first fills the gap with zeros).
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t ReadSize() override { return static_cast<int64_t>(FData.size()); }
  void WriteSize(int64_t value) override;

  // Borrowed; valid until the next change of the size.
  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void Clear();
  void LoadFromStream(TStream& source);
  void SaveToStream(TStream& dest);
  void LoadFromFile(KStringView fileName);
  void SaveToFile(KStringView fileName);

 private:
  TBytes FData;
  int64_t FPosition = 0;
};

// Open modes of a file stream: one access mode, optionally combined with one share mode;
// fmCreate creates (or empties) the file and opens it for reading and writing.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

// A file on disk through the OS layer. fmShareExclusive keeps every other opener out; the
// other share modes are accepted and allow sharing.
class TFileStream : public TStream {
 public:
  // Raises EFCreateError (fmCreate) or EFOpenError with the system's reason.
  TFileStream(KStringView fileName, uint16_t mode);
  ~TFileStream() override;

  const KString& ReadFileName() const { return FFileName; }
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t ReadSize() override;
  void WriteSize(int64_t value) override;

 private:
  KString FFileName;
  std::unique_ptr<os::TOSFile> FFile;
  int64_t FPosition = 0;
};

// ---------------------------------------------------------------------------------------------
// String lists.

class TStrings {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;
  virtual ~TStrings() = default;

  virtual int32_t ReadCount() const = 0;
  // EStringListError for an index out of range.
  virtual KString Get(int32_t index) const = 0;
  virtual void Put(int32_t index, KStringView value);
  KString operator[](int32_t index) const { return Get(index); }
  // Answers the position of the new string.
  virtual int32_t Add(KStringView value);
  virtual void Insert(int32_t index, KStringView value) = 0;
  virtual void Delete(int32_t index) = 0;
  virtual void Clear() = 0;
  // -1 when absent; compared without regard to case unless the list says otherwise.
  virtual int32_t IndexOf(KStringView value) const;
  void AddStrings(const TStrings& source);
  // Replaces the contents with a copy of source's (one change notification).
  virtual void Assign(const TStrings& source);

  // Each string followed by CR LF, the last one too (an empty list gives an empty text);
  // writing splits at CR LF, LF or CR (a final line break does not add an empty string).
  KString ReadText() const;
  void WriteText(KStringView value);
  // Comma-separated; a string holding a blank, a comma, a quote or a control character, or an
  // empty one, is written in double quotes with its quotes doubled.
  KString ReadCommaText() const;
  void WriteCommaText(KStringView value);

  // Nested; the list reports one change at the outermost EndUpdate when anything changed.
  void BeginUpdate();
  void EndUpdate();
  int32_t ReadUpdateCount() const { return FUpdateCount; }

 protected:
  virtual void SetUpdateState(bool updating) { (void)updating; }
  virtual bool CompareStrings(KStringView a, KStringView b) const;
  [[noreturn]] void IndexError(int32_t index) const;

 private:
  int32_t FUpdateCount = 0;
};

enum TDuplicates : int32_t { dupIgnore, dupAccept, dupError };

class TStringList : public TStrings {
 public:
  TStringList() = default;

  int32_t ReadCount() const override { return static_cast<int32_t>(FItems.size()); }
  KString Get(int32_t index) const override;
  void Put(int32_t index, KStringView value) override;
  // In a sorted list the string goes to its sorted place (Duplicates decides about equal
  // ones: dupIgnore answers the existing position, dupError raises).
  int32_t Add(KStringView value) override;
  // Refused in a sorted list (EStringListError).
  void Insert(int32_t index, KStringView value) override;
  void Delete(int32_t index) override;
  void Clear() override;
  int32_t IndexOf(KStringView value) const override;
  // Bisection of a sorted list: True when found; index is the match or the insertion place.
  bool Find(KStringView value, int32_t& index) const;
  void Sort();

  bool ReadSorted() const { return FSorted; }
  // Sorting an unsorted list sorts it now.
  void WriteSorted(bool value);
  TDuplicates ReadDuplicates() const { return FDuplicates; }
  void WriteDuplicates(TDuplicates value) { FDuplicates = value; }
  bool ReadCaseSensitive() const { return FCaseSensitive; }
  void WriteCaseSensitive(bool value);

  // After each change, or once after the outermost EndUpdate.
  std::function<void(TStringList* sender)> OnChange;

 protected:
  void SetUpdateState(bool updating) override;
  bool CompareStrings(KStringView a, KStringView b) const override;

 private:
  // -1, 0 or 1 under the list's case rule.
  int32_t CompareOrder(KStringView a, KStringView b) const;
  void Changed();

  std::vector<KString> FItems;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  bool FChangedInUpdate = false;
};

// ---------------------------------------------------------------------------------------------
// Components.

enum TComponentStateItem : int32_t { csLoading, csReading, csWriting, csDestroying, csDesigning };
using TComponentState = TSet<TComponentStateItem, 8>;
enum TOperation : int32_t { opInsert, opRemove };

// A named object that may own others and hear of components being inserted or freed.
//
// Invariants: a component is in its owner's Components list exactly while its Owner is that
// owner; names are unique among the components of one owner (without regard to case; empty
// names do not count); the free-notification links are kept on both sides, so whichever of two
// linked components is freed first tells the other and both lists forget the link.
// Creating: the constructor puts the component in its owner's list; AfterConstruction (called
// by CreateComponent once the whole object exists) tells the owner and its other components
// (opInsert), so that they can tell what kind of component arrived. InsertComponent tells them
// at once. Freeing: csDestroying is set on the component and everything it owns; linked
// components hear opRemove; owned components are freed, last first; the owner forgets the
// component and tells its other components (opRemove).
class TComponent {
 public:
  // With an owner, the owner frees this component (it may also be freed directly earlier).
  // Create components through CreateComponent, which also announces them.
  explicit TComponent(TComponent* owner);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  virtual ~TComponent();

  const KString& ReadName() const { return FName; }
  void WriteName(KStringView value) { SetName(value); }
  // Borrowed.
  TComponent* ReadOwner() const { return FOwner; }
  int32_t ReadComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
  // Borrowed; owned by this component.
  TComponent* ReadComponents(int32_t index) const;
  int32_t ReadComponentIndex() const;
  // Null when no owned component has that name.
  TComponent* FindComponent(KStringView name) const;
  TComponentState ReadComponentState() const { return FComponentState; }

  // Asks to be told (Notification opRemove) when component is freed, and tells component the
  // same about this one.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);
  // Takes component over from its current owner (if any).
  void InsertComponent(TComponent* component);
  // Gives component up without freeing it; its owner becomes null and the caller owns it.
  void RemoveComponent(TComponent* component);
  // Frees every owned component, last first.
  void DestroyComponents();
  // Sets csDestroying here and on everything owned.
  void Destroying();
  // Announces the finished component to its owner and the owner's other components (opInsert);
  // once only, and nothing without an owner.
  void AfterConstruction();

  // Bulk configuration: csLoading on this component and what it owns until EndLoading, which
  // calls Loaded on each (owned components first).
  void BeginLoading();
  void EndLoading();
  // Design mode for this component and what it owns.
  void SetDesigning(bool value);

 protected:
  virtual void SetName(KStringView newName);
  // The base forgets a free-notification link on opRemove and passes the notice on to the
  // owned components. A component reported with opRemove may be half freed: compare its
  // address, call nothing on it.
  virtual void Notification(TComponent* component, TOperation operation);
  // Clears csLoading.
  virtual void Loaded();
  void IncludeState(TComponentStateItem item) { FComponentState.Include(item); }
  void ExcludeState(TComponentStateItem item) { FComponentState.Exclude(item); }

 private:
  // Tells every owned component except skip.
  void NotifyOwned(TComponent* component, TOperation operation, TComponent* skip);
  void Insert(TComponent* component);
  void Remove(TComponent* component);

  KString FName;
  TComponent* FOwner = nullptr;            // borrowed
  std::vector<TComponent*> FComponents;    // owned; freed last first
  std::vector<TComponent*> FFreeNotifies;  // borrowed; linked both ways
  TComponentState FComponentState;
  bool FAnnounced = false;
};

// A new component of class T (constructed with Owner and Args), announced to its owner. With an
// owner, the owner frees it; without one the caller owns it. A failing announcement frees it.
template <class T, class... A>
T* CreateComponent(TComponent* Owner, A&&... Args) {
  auto component = std::make_unique<T>(Owner, std::forward<A>(Args)...);
  component->AfterConstruction();
  return component.release();
}

// A valid component name: a letter or "_" first, then letters, digits and "_".
bool IsValidIdent(KStringView name);

}  // namespace kdb
