// The metadata record of each test of a run area (table test_meta of
// main.db), and the item records of an iterated test for its summary page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/value.hpp"

namespace db {

// The columns of test_meta, in table order.
const std::vector<std::string>& testmeta_columns();

// db:testmeta-get-record
std::optional<testmeta> testmeta_get_record(dbstruct& h, const zelvar::area& area,
                                            const std::string& testname);
// db:testmeta-add-record: a record with empty fields and job group
// "default"; an existing record is left as it is.
void testmeta_add_record(dbstruct& h, const zelvar::area& area, const std::string& testname);
// The records of many tests in one transaction, each as testmeta_add_record
// makes it.
void testmeta_add_records(dbstruct& h, const zelvar::area& area,
                          const std::vector<std::string>& testnames);
// db:testmeta-update-field: only a field that is one of testmeta_columns is
// changed; any other name changes nothing.
void testmeta_update_field(dbstruct& h, const zelvar::area& area, const std::string& testname,
                           const std::string& field, const zv::Value& value);
// db:testmeta-get-all
std::vector<testmeta> testmeta_get_all(dbstruct& h, const zelvar::area& area);

// An item row of db:test-get-records-for-index-file.
struct index_record {
  zv::Value id, item_path, state, status, run_duration, final_logf, comment;
  zv::Value to_value() const;
};
// db:test-get-records-for-index-file: the items of the test, never its top
// record.
std::vector<index_record> test_get_records_for_index_file(dbstruct& h, const zelvar::area& area,
                                                          int run_id, const std::string& test_name);

}  // namespace db
