// The dataset contract, run against the in-memory dataset.
#include "platform/dataset/memdataset.h"
#include "tests/platform/dataset/dataset_contract.h"

namespace kdb::contract {
namespace {

// The definitions go in before Open, which refuses a dataset without any, so fields must not be
// empty. The contract tests receive an open dataset without rows.
std::unique_ptr<TDataSet> MakeMemoryDataSet(const std::vector<FieldSpec>& fields) {
  auto dataSet = std::make_unique<TMemoryDataSet>();
  for (const FieldSpec& spec : fields)
    dataSet->ReadFieldDefs().Add(spec.name, spec.type, spec.size, spec.required);
  dataSet->Open();
  return dataSet;
}

// The factory is the suite's sole way to obtain this dataset.
INSTANTIATE_TEST_SUITE_P(Memory, DataSetContract,
                         ::testing::Values(DataSetContractParam{"Memory", MakeMemoryDataSet}),
                         DataSetContractName);

}  // namespace
}  // namespace kdb::contract
