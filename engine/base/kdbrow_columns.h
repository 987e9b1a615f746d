// What rows and cursors need to know of a table's columns, as three small interfaces. The
// catalog's columns and column lists implement them, and so does the cursor's own copy of its
// table's columns; row values are laid out by whichever list they are given.
//
// A column list fixes the layout of every row buffer made for it: the 17-byte row header, then
// each stored column's slot at its RowOffset (one not-null byte, then the value field). Computed
// columns have no slot. The list must outlive every row built over it.
#pragma once

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

// Bytes of the row header at the front of every row buffer.
constexpr int32_t RowHeaderSize = 17;

// Bytes a large-object column's slot holds after its not-null byte: block number and size.
constexpr int32_t BlobSlotFieldSize = 8;

// Parse-tree node of the SQL front end; rows only carry it from a column to the evaluator.
class TKDBExprToken;

class TKDBRowColumns;

// One column as a row sees it. Position is the column's place in its list and the index of its
// value in every row of that list.
class TKDBRowColumn {
 public:
  virtual int32_t ReadID() const = 0;
  virtual KString ReadName() const = 0;
  virtual KString ReadDescription() const = 0;
  // Where the column's values come from, as "Table.Column" (schema and database in front when
  // they are not the default); empty for a column of its own.
  virtual const KString& ReadOrigin() const = 0;
  virtual int32_t ReadPosition() const = 0;
  virtual int32_t ReadRowOffset() const = 0;
  virtual int32_t ReadDataType() const = 0;
  virtual int32_t ReadSubType() const = 0;
  virtual int32_t ReadLength() const = 0;
  // Bytes the value field reserves (count prefix included); not the not-null byte.
  virtual int32_t ReadSize() const = 0;
  virtual int32_t ReadScale() const = 0;
  virtual int32_t ReadCollation() const = 0;
  virtual bool ReadHidden() const = 0;
  virtual bool ReadReadOnly() const = 0;
  virtual bool ReadComputed() const = 0;
  virtual bool ReadGenerated() const = 0;
  // zlib level of stored large objects; 0 stores them plain.
  virtual int32_t ReadBlobCompression() const = 0;
  // Borrowed: the compute expression's tree of a computed column, else null. It lives as long
  // as the column.
  virtual TKDBExprToken* ReadComputeTokens() const = 0;
  // Borrowed: the computed and generated columns of the same list whose expressions use this
  // column; null when there are none.
  virtual const TKDBRowColumns* ReadReferencingColumns() const = 0;

 protected:
  ~TKDBRowColumn() = default;
};

// An ordered sequence of columns: a table's whole column list or a selection of it.
class TKDBRowColumns {
 public:
  virtual int32_t ReadCount() const = 0;
  // Borrowed; Index in 0..Count-1.
  virtual const TKDBRowColumn* GetColumn(int32_t Index) const = 0;

 protected:
  ~TKDBRowColumns() = default;
};

// A table's whole column list: every column in position order, and the row layout.
class TKDBRowLayout : public TKDBRowColumns {
 public:
  // Bytes of one row buffer, header included.
  virtual int32_t ReadRowsetRowSize() const = 0;
  // Borrowed: the large-object columns in list order.
  virtual const TKDBRowColumns& ReadBlobColumns() const = 0;

 protected:
  ~TKDBRowLayout() = default;
};

}  // namespace kdb
