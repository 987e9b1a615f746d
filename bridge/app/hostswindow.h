// The hosts window: finds the scoring hosts on the local network and chooses the one whose
// notifications the program follows. A scan broadcasts "HELLO" to the scoring suite's port;
// the answers arrive as "SPRINDLE" notifications at the main window's road, which keeps them
// in its host list, and two seconds later the window lists every host heard so far.
//
// The host choice is a radio group: entry 0 is "All" (follow every host), the others are
// host names. Selecting an entry, by the operator or by the program (a "DRCONFIG"
// notification through IHostsView), sets the program's followed host.
#pragma once

#include <QDialog>
#include <QTimer>
#include <memory>
#include <vector>

#include "bridge/app/datamodule.h"
#include "bridge/app/localaddresses.h"
#include "bridge/core/Update.h"
#include "bridge/net/sortedtextlist.h"

class QAction;
class QButtonGroup;
class QGroupBox;
class QLabel;
class QRadioButton;
class QUdpSocket;
class QVBoxLayout;

namespace tidewell {

constexpr int32_t kScanWait = 2000;  // milliseconds between the broadcast and the list

class TfrmHosts final : public QDialog, public IHostsView {
 public:
  // dm is borrowed and must outlive the window.
  explicit TfrmHosts(TDataModule& dm, QWidget* parent = nullptr);
  ~TfrmHosts() override;

  // The hosts heard so far (the road's host list), borrowed; null lists none.
  void WriteHostList(const TSortedTextList* hostList) { FHostList = hostList; }
  // Where the scan finds the machine's addresses (the machine's own by default).
  void WriteAddressSource(TAddressSource source) { FAddressSource = std::move(source); }

  // IHostsView
  int32_t IndexOfHost(const KString& Host) const override;
  int32_t AddHost(const KString& Host) override;
  void SelectHost(int32_t Index) override;

  // Reads the machine's addresses ("address:mask" texts) and computes the broadcast address
  // from them; both are empty when the machine has no usable IPv4 address.
  void GetIPAddressesAndMasks();
  const std::vector<KString>& AddressMaskList() const { return FAddressMaskList; }
  const KString& BroadcastAddress() const { return FBroadcastAddress; }

  // Handlers of the window's events and controls.
  void FormShow();
  void RgpHostsClick(int32_t Index);
  void SpTBXScanClick();
  void ScanTimerTimer();
  void SpTBXCloseClick();
  // Sets every text from the active translation.
  void Retranslate();

  // The host choice: entry texts, the selected entry (-1 none) and their buttons.
  const std::vector<KString>& Entries() const { return FEntries; }
  int32_t ReadItemIndex() const { return FItemIndex; }
  QRadioButton* EntryButton(int32_t Index) const;
  QTimer& ScanTimer() { return FScanTimer; }
  QAction& ScanAction() { return *FScanAction; }
  QAction& CloseAction() { return *FCloseAction; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  KString T(KStringView id) const { return FDM.Translations().Translate(id); }
  void ClearEntries();
  void AppendEntry(const KString& text);
  // Selects entry Index (-1: none); a selected entry runs RgpHostsClick.
  void WriteItemIndex(int32_t Index);
  void Broadcast(const KString& address);

  TDataModule& FDM;
  const TSortedTextList* FHostList = nullptr;
  bool FRefusalReported = false;  // a refused DRCONFIG host has been reported
  TAddressSource FAddressSource = LocalIPv4Addresses;
  std::vector<KString> FAddressMaskList;
  KString FBroadcastAddress;
  QTimer FScanTimer;
  std::unique_ptr<QUdpSocket> FUDPClient;

  std::vector<KString> FEntries;
  std::vector<QRadioButton*> FButtons;  // owned by the window, one per entry
  int32_t FItemIndex = -1;
  bool FAllFromScan = false;  // entry 0 shows the scan's "All" rather than the design text
  bool FSelecting = false;    // a selection by the program is under way

  // Controls, owned by the window.
  QAction* FCloseAction = nullptr;
  QAction* FScanAction = nullptr;
  QGroupBox* FRgpHosts = nullptr;
  QVBoxLayout* FEntryLayout = nullptr;
  QButtonGroup* FEntryGroup = nullptr;
  QLabel* FNormally = nullptr;
  QLabel* FNormallyText = nullptr;
  QLabel* FParallel = nullptr;
  QLabel* FParallelText = nullptr;
};

}  // namespace tidewell
