// Roots and helpers every engine class uses: the base object, the abort exception, the
// release helpers, the growth and counter rules of arrays and identifiers, byte-array helpers,
// the handle object and the two plain containers (owning list and stack).
// None of these is thread-safe: their owners lock around them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/base/kdbtype.h"

namespace kdb {

// A dynamic byte array; an empty array and a missing one are the same.
using TKDBBytes = TBytes;

// Root of every engine class. Engine objects have identity: no copies.
class TKDBBaseObject {
 public:
  TKDBBaseObject() = default;
  TKDBBaseObject(const TKDBBaseObject&) = delete;
  TKDBBaseObject& operator=(const TKDBBaseObject&) = delete;
  virtual ~TKDBBaseObject() = default;
};

// Abandons an operation; carries a message but no code. The dataset components turn it into
// a silent abort.
class EKDBAbortException : public Exception {
 public:
  using Exception::Exception;
};

// Clears the reference first, then frees what it held; nothing when already null.
template <typename T>
void FreeAndNilObject(T*& ref) {
  T* held = ref;
  ref = nullptr;
  delete held;
}

template <typename T>
void FreeAndNilObject(std::unique_ptr<T>& ref) {
  std::unique_ptr<T> held = std::move(ref);
  held.reset();
}

// The same for local objects whose reference may well be null.
template <typename T>
void FreeAndNilAlways(T*& ref) {
  FreeAndNilObject(ref);
}

[[noreturn]] void RaiseAbort(const KString& Msg);

// Value when it is a multiple of Multiple, else the next multiple above (Multiple > 0).
int32_t RoundUpToMultiple(int32_t Value, int32_t Multiple);

// Counter + Increment, except that 2147483647 steps to Increment; returns the new value.
// Not atomic: InterlockedIncrementWithWrap is.
int32_t IncrementWithWrap(int32_t& Counter, int32_t Increment);

int32_t BytesLength(const TKDBBytes& Bytes);

// Unsigned byte order over the common length; on equal prefixes the shorter is smaller.
// Returns -1, 0 or 1.
int32_t CompareBytes(const TKDBBytes& A, const TKDBBytes& B);
int32_t CompareByteBuffers(const void* Data, int32_t DataLength, const void* Buffer, int32_t Length);

// Copies Count bytes of Source from SourceOffset to Dest at DestOffset; nothing when Count <= 0
// or Source is empty. Ranges outside either array raise ERangeError.
void MoveFromBytes(TKDBBytes& Dest, int32_t DestOffset, const TKDBBytes& Source, int32_t Count,
                   int32_t SourceOffset);

// Zero Count elements from element Index; nothing when Count <= 0 or the array is empty.
// Ranges outside the array raise ERangeError.
void ZeroBytes(std::vector<uint8_t>& Values, int32_t Index, int32_t Count);
void ZeroWords(std::vector<uint16_t>& Values, int32_t Index, int32_t Count);
void ZeroLongWords(std::vector<uint32_t>& Values, int32_t Index, int32_t Count);

// Moves Count items of ItemSize bytes between raw blocks (overlap allowed); the caller keeps
// both ranges inside their blocks.
void MoveItems(const void* Source, int32_t SourceIndex, void* Dest, int32_t DestIndex, int32_t Count,
               int32_t ItemSize);

// An object that a TKDBHandleObjects registry can hold; Handle 0 means not registered.
class TKDBHandleObject : public TKDBBaseObject {
 public:
  int32_t ReadHandle() const { return FHandle; }
  void WriteHandle(int32_t Value) { FHandle = Value; }

 private:
  int32_t FHandle = 0;
};

// A list of object references that owns them when created so. Capacity grows in steps of
// ExpandCount and never shrinks; new slots are null.
class TKDBObjectList : public TKDBBaseObject {
 public:
  explicit TKDBObjectList(bool OwnsObjects);
  ~TKDBObjectList() override;

  bool ReadOwnsObjects() const { return FOwnsObjects; }
  int32_t ReadCount() const { return FCount; }
  int32_t ReadCapacity() const { return FCapacity; }
  // Index must lie below Count (ERangeError otherwise). SetObject frees nothing.
  TKDBBaseObject* GetObject(int32_t Index) const;
  void SetObject(int32_t Index, TKDBBaseObject* Value);
  template <typename T>
  T* GetAs(int32_t Index) const {
    return static_cast<T*>(GetObject(Index));
  }

  void Add(TKDBBaseObject* Value);
  void Insert(int32_t Index, TKDBBaseObject* Value);
  // Frees the object first when FreeObject is set and the list owns its objects.
  void Delete(int32_t Index, bool FreeObject);
  bool Remove(TKDBBaseObject* Value, bool FreeObject);
  int32_t Find(const TKDBBaseObject* Value) const;
  // Frees every object when owning, last first; the capacity stays.
  void Clear();

 protected:
  virtual int32_t ExpandCount() const { return 256; }

 private:
  void CheckIndex(int32_t Index, int32_t Limit) const;
  void Grow(int64_t NeededCount);

  bool FOwnsObjects;
  int32_t FCount = 0;
  int32_t FCapacity = 0;
  std::vector<TKDBBaseObject*> FObjects;
};

// A stack of objects; it owns whatever is still on it when destroyed.
class TKDBObjectStack : public TKDBBaseObject {
 public:
  TKDBObjectStack() = default;
  ~TKDBObjectStack() override;

  int32_t ReadCount() const { return FCount; }
  int32_t ReadCapacity() const { return FCapacity; }
  void Push(TKDBBaseObject* Value);
  // Pushes the objects in the order given; the last one ends on top.
  void Push(std::initializer_list<TKDBBaseObject*> Values);
  // Null when empty. Pop hands ownership back to the caller.
  TKDBBaseObject* Pop();
  TKDBBaseObject* Peek() const;

 protected:
  virtual int32_t ExpandCount() const { return 256; }

 private:
  void Grow(int64_t NeededCount);

  int32_t FCount = 0;
  int32_t FCapacity = 0;
  std::vector<TKDBBaseObject*> FObjects;
};

}  // namespace kdb
