// Data-aware controls of the main window over the platform dataset layer: a label that
// shows one field of the current record, and a table model that shows the records in a data
// link's window. Both only read; they follow the dataset through a TDataSource and never
// move its cursor, so what the scoreboard pages read from the current record is left alone.
#pragma once

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QLabel>
#include <functional>
#include <vector>

#include "platform/dataset/db.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

// Follows one field, by name, of a data source's current record.
class TFieldDataLink final : public kdb::TDataLink {
 public:
  explicit TFieldDataLink(KString fieldName) : FFieldName(std::move(fieldName)) {}

  const KString& ReadFieldName() const { return FFieldName; }
  // The field in the linked dataset; null while the link is inactive or the field is absent.
  // Looked up once per dataset and layout, not at every change of the record.
  kdb::TField* ReadField() const;
  // The field's display text (its display format applied); empty when there is no field or
  // no current record.
  KString ReadDisplayText() const;

  // Called whenever the text may have changed.
  std::function<void()> OnDataChange;

 protected:
  void ActiveChanged() override {
    FLookedUp = false;
    Changed();
  }
  void LayoutChanged() override {
    FLookedUp = false;
    Changed();
  }
  void RecordChanged(kdb::TField* field) override;

 private:
  void Changed() {
    if (OnDataChange) OnDataChange();
  }

  KString FFieldName;
  // The field found by the last lookup, valid while FLookedUp and the dataset is the same.
  mutable bool FLookedUp = false;
  mutable kdb::TDataSet* FLookupDataSet = nullptr;  // borrowed; only compared
  mutable kdb::TField* FField = nullptr;            // borrowed from FLookupDataSet's fields
  // The fields' change count when FField was last found in them.
  mutable uint64_t FFieldsChangeCount = 0;
};

// A label showing a field of the current record.
class TDBText final : public QLabel {
 public:
  // source is borrowed and must outlive the label.
  TDBText(kdb::TDataSource& source, KString fieldName, QWidget* parent);

  const TFieldDataLink& DataLink() const { return FDataLink; }

 private:
  // Sets Text unless the label shows it already.
  void ShowText(KStringView Text);

  TFieldDataLink FDataLink;
};

// The row header's text of the current record; every other row's header is empty.
inline const QString kCurrentRecordMark = QStringLiteral("\u25B6");

// A header of the grid, set up as a table view's own. Neither header shows the cells, so a
// change of the cells (every update redraws the rows) leaves its size alone instead of having
// every title or row measured again. The row header shows the current record's mark and
// nothing else: every section is as large as one that shows the mark (highlighted, as the
// current row is), worked out once per font and style, not from every row at each reset.
class TGridHeader final : public QHeaderView {
 public:
  TGridHeader(Qt::Orientation orientation, QWidget* parent);

 protected:
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles) override;
  QSize sectionSizeFromContents(int logicalIndex) const override;
  void changeEvent(QEvent* event) override;

 private:
  mutable QSize FMarkSize;  // the row header's sections; invalid until asked for after a change
};

struct TGridColumn {
  KString FieldName;
  KString Title;
};

// Rows are the records of the link's window: the whole table while it has no more records
// than the window holds, otherwise the window around the current record. The vertical header
// marks the current record. A move of the current record within the window only moves the
// mark, and a change of the records that keeps their number only redraws the rows: neither
// costs the view a new layout; a change told of a table empty before and after costs nothing.
// Anything else resets the model. The mark's moves are told
// through OnCurrentRowChanged alone, not as a change of header data, which would have every
// view lay out all its rows and measure all its headers again: the view redraws its row
// header when it follows.
class TDBGridModel final : public QAbstractTableModel {
 public:
  // source is borrowed and must outlive the model; windowRows is the link's buffer count.
  TDBGridModel(kdb::TDataSource& source, std::vector<TGridColumn> columns, int32_t windowRows,
               QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  void WriteTitle(int32_t column, KString title);
  // Row of the current record; -1 when there is none.
  int32_t ReadCurrentRow() const;
  // Display text of a cell ("" outside the rows or for an absent field).
  KString CellText(int32_t row, int32_t column) const;
  int32_t ColumnOf(KStringView fieldName) const;

  // Called after the rows or the current record changed, so the view can follow (and redraw
  // the mark).
  std::function<void()> OnCurrentRowChanged;

  // While the table is rebuilt the model keeps a window of one record, so that each row's
  // change does not refill a window of many; Resume gives it its window back.
  void Suspend() { FDataLink.WriteBufferCount(1); }
  void Resume() { FDataLink.WriteBufferCount(FWindowRows); }

 private:
  class TGridDataLink final : public kdb::TDataLink {
   public:
    explicit TGridDataLink(TDBGridModel& model) : FModel(model) {}

   protected:
    void ActiveChanged() override { FModel.Reset(); }
    void DataSetChanged() override { FModel.Changed(); }
    void DataSetScrolled(int32_t distance) override { FModel.Scrolled(distance); }
    void LayoutChanged() override { FModel.Reset(); }
    void RecordChanged(kdb::TField*) override { FModel.CurrentRecordChanged(); }

   private:
    TDBGridModel& FModel;
  };

  void Reset();
  // The dataset moved its current record by distance records without sliding its window.
  void Scrolled(int32_t distance);
  // The records of the window may all have changed.
  void Changed();
  // The mark moves to row (the current row now); the view hears of it through
  // OnCurrentRowChanged.
  void MoveMark(int32_t row);
  void CurrentRecordChanged();

  std::vector<TGridColumn> FColumns;
  int32_t FWindowRows;
  int32_t FRowCount = 0;     // rows as the view last heard of them
  int32_t FCurrentRow = -1;  // the marked row as the view last heard of it
  TGridDataLink FDataLink{*this};
};

}  // namespace tidewell
