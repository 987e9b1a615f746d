// The work stack of the tree walks. Every walk over a token tree keeps its own stack instead of
// recursing (an operator chain is as deep as it is long), and the validator walks each
// expression several times: the first entries live inside the stack object, so that walking a
// small tree allocates nothing; only a deeper walk spills into the heap.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "engine/sql/kdbexpr_token.h"

namespace kdb {

// A last-in first-out stack of trivially copyable entries. References from back() and
// operator[] stay valid until the next push or pop, as with a vector.
template <typename T, size_t InlineCount = 32>
class TKDBWalkStack {
 public:
  TKDBWalkStack() = default;
  TKDBWalkStack(std::initializer_list<T> Values) {
    for (const T& value : Values) push_back(value);
  }
  TKDBWalkStack(const TKDBWalkStack&) = delete;
  TKDBWalkStack& operator=(const TKDBWalkStack&) = delete;

  bool empty() const { return FSize == 0; }
  size_t size() const { return FSize; }

  // The entries inside the object are the path every small walk takes: kept short enough to be
  // inlined into the walk, with the heap in a call of its own.
  void push_back(const T& Value) {
    if (FSize < InlineCount) [[likely]] {
      FInline[FSize++] = Value;
      return;
    }
    Spill(Value);
  }
  template <typename... Args>
  void emplace_back(Args&&... Values) {
    push_back(T{static_cast<Args&&>(Values)...});
  }
  T& back() { return (*this)[FSize - 1]; }
  void pop_back() {
    if (FSize > InlineCount) FSpill.pop_back();
    --FSize;
  }
  T& operator[](size_t Index) { return Index < InlineCount ? FInline[Index] : FSpill[Index - InlineCount]; }
  const T& operator[](size_t Index) const {
    return Index < InlineCount ? FInline[Index] : FSpill[Index - InlineCount];
  }

 private:
  [[gnu::noinline]] void Spill(const T& Value) {
    FSpill.push_back(Value);
    ++FSize;
  }

  T FInline[InlineCount];  // entries 0 .. InlineCount-1; only the first FSize are set
  std::vector<T> FSpill;   // entries from InlineCount on
  size_t FSize = 0;
};

// Calls Visit for every node of the tree, children first (left, right, arguments in order).
// A node has left the stack when Visit sees it, so Visit may free it.
template <typename TVisit>
void VisitTokensChildrenFirst(TKDBExprToken* Root, TVisit Visit) {
  if (Root == nullptr) return;
  struct TFrame {
    TKDBExprToken* Token;
    int32_t Next;  // -2 left, -1 right, 0.. arguments
  };
  TKDBWalkStack<TFrame> stack{{Root, -2}};
  while (!stack.empty()) {
    TFrame& frame = stack.back();
    TKDBExprToken* child = nullptr;
    if (frame.Next == -2) {
      child = frame.Token->ReadLeftToken();
      frame.Next = -1;
    } else if (frame.Next == -1) {
      child = frame.Token->ReadRightToken();
      frame.Next = 0;
    } else if (frame.Next < frame.Token->ReadNumArguments()) {
      child = frame.Token->ReadArgument(frame.Next);
      ++frame.Next;
    } else {
      TKDBExprToken* done = frame.Token;
      stack.pop_back();
      Visit(done);
      continue;
    }
    if (child != nullptr) stack.push_back({child, -2});
  }
}

// Pushes the node's left and right operands and its non-nil argument slots, in that order.
template <size_t InlineCount>
void PushTokenChildren(TKDBExprToken* Token, TKDBWalkStack<TKDBExprToken*, InlineCount>& Stack) {
  if (TKDBExprToken* left = Token->ReadLeftToken()) Stack.push_back(left);
  if (TKDBExprToken* right = Token->ReadRightToken()) Stack.push_back(right);
  const TKDBExprTokens& slots = Token->ReadArgumentTokens();
  const int32_t count = Token->ReadNumArguments();
  for (int32_t index = 0; index < count; ++index)
    if (TKDBExprToken* argument = slots[static_cast<size_t>(index)]) Stack.push_back(argument);
}

// Every node of the tree, each before its subtrees and with a node's children taken last one
// first, so that reading Nodes backwards gives the order of VisitTokensChildrenFirst. Unlike that
// walk, a node is pushed and popped once, with no frame to resume: the cheap way to see every
// node of a tree that is about to go.
template <size_t InlineCount>
void CollectTokensParentFirst(TKDBExprToken* Root, TKDBWalkStack<TKDBExprToken*, InlineCount>& Nodes) {
  if (Root == nullptr) return;
  TKDBWalkStack<TKDBExprToken*> pending{Root};
  while (!pending.empty()) {
    TKDBExprToken* token = pending.back();
    pending.pop_back();
    Nodes.push_back(token);
    PushTokenChildren(token, pending);
  }
}

}  // namespace kdb
