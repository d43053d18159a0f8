// SPDX-License-Identifier: Apache-2.0
// The result-code table against the public header and the export table, and
// the meaning picked for the command that returned a code.
#include <gtest/gtest.h>

#include <string>

#include "common/result_codes.h"

namespace udisk::test {
namespace {

using results::Family;

struct HeaderCode {
    int code;
    const char* name;
};

// Every result-code macro of udiskapi.h.
const HeaderCode kHeaderCodes[] = {
#include "result_codes.inc"
};

struct Export {
    int ordinal;
    const char* name;
    bool built;
};

// Every export of UDiskApi.def, built or reserved.
const Export kExports[] = {
#include "export_table.inc"
};

TEST(ResultCodes, EveryHeaderConstantHasARowUnderItsName) {
    for (const HeaderCode& h : kHeaderCodes) {
        SCOPED_TRACE(h.name);
        bool found = false;
        for (const results::Row& row : results::kRows)
            found = found || (row.code == h.code && row.name == std::string(h.name));
        EXPECT_TRUE(found);
        EXPECT_STRNE(results::text(h.code), results::kUnknownText);
    }
}

TEST(ResultCodes, ACodeWithSeveralMeaningsNamesEachInItsText) {
    for (const results::Row& row : results::kRows) {
        int rows = 0;
        for (const results::Row& other : results::kRows) rows += other.code == row.code;
        if (rows == 1) continue;
        SCOPED_TRACE(row.name);
        // Each meaning belongs to a family of its own, and the exported text names it.
        EXPECT_NE(row.family, Family::Any);
        EXPECT_NE(std::string(results::text(row.code)).find(row.text), std::string::npos) << results::text(row.code);
    }
}

TEST(ResultCodes, TheCommandThatReturnedTheCodePicksItsMeaning) {
    struct Case {
        const char* command;
        int code;
        const char* meaning;  // null: the exported text applies
    } cases[] = {
        {"cmdUsbEncPcDec", -6, "host-side decryption failed"},
        {"cmdWriteISO", -6, "the image file is 4 GiB or larger"},
        {"cmdWriteRestoreISO", -6, "the image file is 4 GiB or larger"},
        {"cmdLogin", -5, "the device refuses further attempts"},
        {"cmdChangeHideRWPassword", -5, "the device refuses further attempts"},
        {"cmdPCSignUsbVerify", -5, "no host key pair exists"},
        {"cmdUsbEncPcDec", -5, "no host key pair exists"},
        {"cmdUsbEncPcDec", -4, nullptr},
        {"cmdGetChipid", -6, nullptr},
        {"cmdNoSuchCommand", -6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.code));
        const char* meaning = results::familyText(c.code, results::familyOf(c.command));
        if (c.meaning == nullptr) {
            EXPECT_EQ(meaning, nullptr);
        } else {
            ASSERT_NE(meaning, nullptr);
            EXPECT_STREQ(meaning, c.meaning);
        }
    }
}

TEST(ResultCodes, EveryExportHasAFamily) {
    for (const Export& e : kExports) {
        EXPECT_NE(results::familyOf(e.name), Family::Any) << e.name << " @" << e.ordinal;
    }
}

}  // namespace
}  // namespace udisk::test
