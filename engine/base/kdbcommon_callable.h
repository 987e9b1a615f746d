// A borrowed callable for a parameter that is only called while the call it is passed to runs:
// two pointers, never an allocation. A std::function parameter copies a lambda of more than two
// captures to the heap, and the frames every row change passes through (cursor operation,
// object lock, row lock, trigger attempt) each took one per row.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace kdb {

template <typename TSignature>
class TKDBCallable;

// Refers to a callable the caller owns; it must not be kept beyond the call it was given to (a
// lambda passed in place lives until that call returns). Copies refer to the same callable.
template <typename TResult, typename... TArgs>
class TKDBCallable<TResult(TArgs...)> {
 public:
  template <typename TFunction,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<TFunction>, TKDBCallable> &&
                                        std::is_invocable_r_v<TResult, TFunction&, TArgs...>>>
  // Converts from any callable, as a std::function parameter does.
  TKDBCallable(TFunction&& Function) noexcept  // NOLINT(google-explicit-constructor)
      : FObject(const_cast<void*>(static_cast<const void*>(std::addressof(Function)))),
        FCall(&Call<std::remove_reference_t<TFunction>>) {}

  TResult operator()(TArgs... Args) const { return FCall(FObject, std::forward<TArgs>(Args)...); }

 private:
  template <typename TFunction>
  static TResult Call(void* Object, TArgs... Args) {
    if constexpr (std::is_void_v<TResult>)
      (*static_cast<TFunction*>(Object))(std::forward<TArgs>(Args)...);
    else
      return (*static_cast<TFunction*>(Object))(std::forward<TArgs>(Args)...);
  }

  void* FObject;  // borrowed: the caller's callable
  TResult (*FCall)(void* Object, TArgs... Args);
};

}  // namespace kdb
