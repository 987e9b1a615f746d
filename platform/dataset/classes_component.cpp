// The component: names, ownership, free notifications, loading and design states.
#include <algorithm>
#include <string>

#include "platform/dataset/classes.h"
#include "platform/dataset/db.h"
#include "platform/rtl/textcase.h"

namespace kdb {

// Keeps a tree of owned components consistent while its members come, go and change names. Insert
// and Remove change the owner's list and the component's owner pointer together, and the public
// methods wrap them with name checks and notices. Notification is the shared channel: on opRemove
// it drops the free-notification link, then NotifyOwned passes the notice down the tree.
// Construction comes first and AfterConstruction announces the result. The loading, designing and
// destroying states spread over the owned components by recursion.
bool IsValidIdent(KStringView name) {
  if (name.empty()) return false;
  auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char16_t c) { return letter(c) || (c >= u'0' && c <= u'9'); });
}

TComponent::TComponent(TComponent* owner) {
  // Nobody is told yet: the rest of the object does not exist until AfterConstruction.
  if (owner) owner->Insert(this);
}

void TComponent::AfterConstruction() {
  if (FAnnounced) return;
  // Set even without an owner: a later InsertComponent makes its own announcement, so calling this
  // again must not repeat it.
  FAnnounced = true;
  if (!FOwner) return;
  if (FOwner->FComponentState.Contains(csDesigning)) SetDesigning(true);
  FOwner->Notification(this, opInsert);
}

TComponent::~TComponent() {
  Destroying();
  // Every linked component hears of the end; the base Notification removes the link on its side.
  while (!FFreeNotifies.empty()) {
    TComponent* linked = FFreeNotifies.back();
    // Both sides of the link are cut before the call, so the base Notification finds nothing left
    // to remove and the loop moves on to the next link.
    FFreeNotifies.pop_back();
    auto& back = linked->FFreeNotifies;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    linked->Notification(this, opRemove);
  }
  DestroyComponents();
  // The owner is still set when the component is freed directly; DestroyComponents has already
  // cleared it through Remove before it deletes.
  if (FOwner) FOwner->RemoveComponent(this);
}

TComponent* TComponent::ReadComponents(int32_t index) const {
  if (index < 0 || index >= ReadComponentCount())
    throw EListError(FormatMessage(SListIndexError, {FromUtf8(std::to_string(index))}));
  return FComponents[static_cast<size_t>(index)];
}

int32_t TComponent::ReadComponentIndex() const {
  if (!FOwner) return -1;
  auto& list = FOwner->FComponents;
  auto found = std::find(list.begin(), list.end(), this);
  return found == list.end() ? -1 : static_cast<int32_t>(found - list.begin());
}

TComponent* TComponent::FindComponent(KStringView name) const {
  if (name.empty()) return nullptr;
  for (TComponent* component : FComponents)
    if (SameTextIgnoreCase(component->FName, name)) return component;
  return nullptr;
}

void TComponent::SetName(KStringView newName) {
  if (newName == FName) return;
  if (!newName.empty() && !IsValidIdent(newName))
    throw EComponentError(FormatMessage(SInvalidComponentName, {newName}));
  if (FOwner && !newName.empty()) {
    // A change of case only, such as table1 to Table1, finds the component itself, which is why a
    // match with this is allowed.
    TComponent* other = FOwner->FindComponent(newName);
    if (other && other != this) throw EComponentError(FormatMessage(SDuplicateComponentName, {newName}));
  }
  FName = KString(newName);
}

void TComponent::FreeNotification(TComponent* component) {
  if (!component || component == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component) == FFreeNotifies.end())
    FFreeNotifies.push_back(component);
  // Both lists are searched before adding, so a repeated request leaves one entry on each side and
  // one notice per link.
  auto& back = component->FFreeNotifies;
  if (std::find(back.begin(), back.end(), this) == back.end()) back.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (!component) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), component),
                      FFreeNotifies.end());
  auto& back = component->FFreeNotifies;
  back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

void TComponent::Insert(TComponent* component) {
  FComponents.push_back(component);
  component->FOwner = this;
}

void TComponent::Remove(TComponent* component) {
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), component), FComponents.end());
  component->FOwner = nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  if (!component || component->FOwner == this) return;
  // Checked before the old owner lets go, so a refused name leaves the component where it was.
  if (!component->FName.empty() && FindComponent(component->FName))
    throw EComponentError(FormatMessage(SDuplicateComponentName, {component->FName}));
  if (component->FOwner) component->FOwner->RemoveComponent(component);
  Insert(component);
  component->FAnnounced = true;
  // Design mode is only switched on here; a component moved to an owner outside design mode keeps
  // the state it had.
  if (FComponentState.Contains(csDesigning)) component->SetDesigning(true);
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (!component || component->FOwner != this) return;
  Remove(component);
  Notification(component, opRemove);
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* last = FComponents.back();
    // Taken out first, so the owner's other components hear of it while it still exists.
    Remove(last);
    Notification(last, opRemove);
    delete last;
  }
}

void TComponent::Destroying() {
  // Ends the walk early when the destructor of an owned component calls this after its owner has
  // already marked it.
  if (FComponentState.Contains(csDestroying)) return;
  FComponentState.Include(csDestroying);
  for (TComponent* component : FComponents) component->Destroying();
}

void TComponent::NotifyOwned(TComponent* component, TOperation operation, TComponent* skip) {
  // Copied: a notified component may free or insert others.
  std::vector<TComponent*> owned = FComponents;
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    TComponent* target = *it;
    if (target == skip) continue;
    // An earlier notice may have freed this target or moved it away, so only its address is used
    // until the current list confirms it.
    if (std::find(FComponents.begin(), FComponents.end(), target) == FComponents.end()) continue;
    target->Notification(component, operation);
  }
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  // This reaches into the component's own link list, so a component reported with opRemove must
  // still exist as a TComponent at this point.
  if (operation == opRemove && component) RemoveFreeNotification(component);
  NotifyOwned(component, operation, component);
}

void TComponent::BeginLoading() {
  FComponentState.Include(csLoading);
  for (TComponent* component : FComponents) component->BeginLoading();
}

void TComponent::EndLoading() {
  // A copy, since a Loaded override may insert components and so reallocate the list during the
  // loop.
  std::vector<TComponent*> owned = FComponents;
  for (TComponent* component : owned) component->EndLoading();
  if (FComponentState.Contains(csLoading)) Loaded();
}

void TComponent::Loaded() {
  FComponentState.Exclude(csLoading);
}

void TComponent::SetDesigning(bool value) {
  if (value)
    FComponentState.Include(csDesigning);
  else
    FComponentState.Exclude(csDesigning);
  for (TComponent* component : FComponents) component->SetDesigning(value);
}

}  // namespace kdb
