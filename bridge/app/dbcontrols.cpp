// Data-aware label and grid model.
#include "bridge/app/dbcontrols.h"

#include <QEvent>
#include <QStyle>
#include <QStyleOptionHeader>

#include <algorithm>
#include <utility>

#include "bridge/app/qtext.h"

namespace tidewell {

namespace {

bool IsNumeric(kdb::TFieldType type) {
  switch (type) {
    case kdb::ftSmallint:
    case kdb::ftInteger:
    case kdb::ftWord:
    case kdb::ftLargeint:
    case kdb::ftAutoInc:
    case kdb::ftFloat:
    case kdb::ftCurrency:
    case kdb::ftBCD:
    case kdb::ftFMTBcd:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- TFieldDataLink

kdb::TField* TFieldDataLink::ReadField() const {
  kdb::TDataSet* dataSet = ReadDataSet();
  if (!ReadActive() || dataSet == nullptr) return nullptr;
  // A field the dataset no longer holds (fields remade while its controls were disabled) is
  // looked up again; while the list has not changed, the field is still in it.
  const kdb::TFields& fields = dataSet->ReadFields();
  if (!FLookedUp || FLookupDataSet != dataSet ||
      (FField != nullptr && FFieldsChangeCount != fields.ReadChangeCount() && fields.IndexOf(FField) < 0)) {
    FField = dataSet->FindField(FFieldName);
    FLookupDataSet = dataSet;
    FLookedUp = true;
  }
  FFieldsChangeCount = fields.ReadChangeCount();
  return FField;
}

KString TFieldDataLink::ReadDisplayText() const {
  kdb::TField* field = ReadField();
  return field ? field->ReadDisplayText() : KString();
}

void TFieldDataLink::RecordChanged(kdb::TField* field) {
  if (field == nullptr || field == ReadField()) Changed();
}

// --- TDBText

TDBText::TDBText(kdb::TDataSource& source, KString fieldName, QWidget* parent)
    : QLabel(parent), FDataLink(std::move(fieldName)) {
  FDataLink.OnDataChange = [this] { ShowText(FDataLink.ReadDisplayText()); };
  FDataLink.WriteDataSource(&source);
  ShowText(FDataLink.ReadDisplayText());
}

void TDBText::ShowText(KStringView Text) {
  // Every store of the record tells each label, and most labels' fields stayed as they were:
  // those keep their text without a copy of it made for the comparison.
  if (QStringView(Text.data(), static_cast<qsizetype>(Text.size())) == QStringView(text())) return;
  setText(Q(Text));
}

// --- TGridHeader

TGridHeader::TGridHeader(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent) {
  setSectionsClickable(true);
  setHighlightSections(true);
}

void TGridHeader::dataChanged(const QModelIndex&, const QModelIndex&, const QList<int>&) {}

QSize TGridHeader::sectionSizeFromContents(int logicalIndex) const {
  if (orientation() == Qt::Horizontal) return QHeaderView::sectionSizeFromContents(logicalIndex);
  if (!FMarkSize.isValid()) {
    QStyleOptionHeader option;
    initStyleOption(&option);
    QFont markFont = font();
    markFont.setBold(highlightSections());
    option.fontMetrics = QFontMetrics(markFont);
    option.text = kCurrentRecordMark;
    FMarkSize = style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), this);
  }
  return FMarkSize;
}

void TGridHeader::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) FMarkSize = QSize();
  QHeaderView::changeEvent(event);
}

// --- TDBGridModel

TDBGridModel::TDBGridModel(kdb::TDataSource& source, std::vector<TGridColumn> columns, int32_t windowRows,
                           QObject* parent)
    : QAbstractTableModel(parent), FColumns(std::move(columns)), FWindowRows(windowRows) {
  FDataLink.WriteBufferCount(windowRows);
  FDataLink.WriteReadOnly(true);
  FDataLink.WriteDataSource(&source);
  FRowCount = FDataLink.ReadRecordCount();
}

int TDBGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : FRowCount;
}

int TDBGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

KString TDBGridModel::CellText(int32_t row, int32_t column) const {
  if (row < 0 || row >= FDataLink.ReadRecordCount() || column < 0 ||
      column >= static_cast<int32_t>(FColumns.size()))
    return KString();
  kdb::TField* field = FDataLink.ReadDataSet()->FindField(FColumns[static_cast<size_t>(column)].FieldName);
  if (field == nullptr) return KString();
  // Reading another row of the window borrows the link's active record for the moment; the
  // dataset's cursor does not move.
  auto& link = const_cast<TGridDataLink&>(FDataLink);
  int32_t active = link.ReadActiveRecord();
  link.WriteActiveRecord(row);
  KString text;
  try {
    text = field->ReadDisplayText();
  } catch (...) {
    link.WriteActiveRecord(active);
    throw;
  }
  link.WriteActiveRecord(active);
  return text;
}

QVariant TDBGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return QVariant();
  if (role == Qt::DisplayRole) return Q(CellText(index.row(), index.column()));
  if (role == Qt::TextAlignmentRole) {
    kdb::TDataSet* dataSet = FDataLink.ReadDataSet();
    kdb::TField* field =
        dataSet ? dataSet->FindField(FColumns[static_cast<size_t>(index.column())].FieldName) : nullptr;
    bool numeric = field != nullptr && IsNumeric(field->ReadDataType());
    return QVariant::fromValue(Qt::AlignVCenter | (numeric ? Qt::AlignRight : Qt::AlignLeft));
  }
  return QVariant();
}

QVariant TDBGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return QVariant();
  if (orientation == Qt::Horizontal) {
    if (section < 0 || section >= static_cast<int>(FColumns.size())) return QVariant();
    return Q(FColumns[static_cast<size_t>(section)].Title);
  }
  return section == ReadCurrentRow() ? kCurrentRecordMark : QString();
}

void TDBGridModel::WriteTitle(int32_t column, KString title) {
  if (column < 0 || column >= static_cast<int32_t>(FColumns.size())) return;
  FColumns[static_cast<size_t>(column)].Title = std::move(title);
  emit headerDataChanged(Qt::Horizontal, column, column);
}

int32_t TDBGridModel::ReadCurrentRow() const {
  if (FDataLink.ReadRecordCount() == 0) return -1;
  return FDataLink.ReadActiveRecord();
}

int32_t TDBGridModel::ColumnOf(KStringView fieldName) const {
  for (size_t column = 0; column < FColumns.size(); ++column)
    if (kdb::SameFieldName(FColumns[column].FieldName, fieldName)) return static_cast<int32_t>(column);
  return -1;
}

void TDBGridModel::Reset() {
  beginResetModel();
  FRowCount = FDataLink.ReadRecordCount();
  FCurrentRow = ReadCurrentRow();
  endResetModel();
  if (OnCurrentRowChanged) OnCurrentRowChanged();
}

void TDBGridModel::Scrolled(int32_t distance) {
  // The dataset's window stayed; this link's window stayed too exactly when the current
  // record's row in it moved by the whole distance. Then every row shows what it showed.
  const int32_t row = ReadCurrentRow();
  if (FDataLink.ReadRecordCount() != FRowCount || FCurrentRow < 0 || row < 0 ||
      row - FCurrentRow != distance) {
    Reset();
    return;
  }
  MoveMark(row);
}

void TDBGridModel::Changed() {
  const int32_t row = ReadCurrentRow();
  // An empty table that stays empty leaves the view nothing to show anew (the message pages
  // keep the list empty, and every import tells it of a change).
  if (FRowCount == 0 && FCurrentRow < 0 && row < 0 && FDataLink.ReadRecordCount() == 0) return;
  if (FDataLink.ReadRecordCount() != FRowCount || FRowCount == 0 || row < 0) {
    Reset();
    return;
  }
  emit dataChanged(index(0, 0), index(FRowCount - 1, columnCount() - 1));
  MoveMark(row);
}

void TDBGridModel::MoveMark(int32_t row) {
  FCurrentRow = row;
  if (OnCurrentRowChanged) OnCurrentRowChanged();
}

void TDBGridModel::CurrentRecordChanged() {
  if (FDataLink.ReadRecordCount() != FRowCount) {
    Reset();
    return;
  }
  int32_t row = ReadCurrentRow();
  if (row < 0) return;
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

}  // namespace tidewell
