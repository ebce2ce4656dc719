/*
 * Checks that vError maps codes to their names and descriptions, and that codes outside the known
 * range, such as 35, 200 and -1, read as "vErrUnknown" with "Unknown error".
 */
#include "common/vError.h"

#include <gtest/gtest.h>

TEST(vError, NamesAndDescriptions) {
    EXPECT_STREQ(vError_GetErrorText(vErrNone), "vErrNone");
    EXPECT_STREQ(vError_GetErrorText(vErrStreamStale), "vErrStreamStale");
    EXPECT_STREQ(vError_GetErrorDescription(vErrTimeout), "Timeout occurred");
    EXPECT_STREQ(vError_GetErrorDescription(vErrShortCommand), "Helixport command to short");
}

TEST(vError, CodesAboveTheTableReadAsUnknown) {
    for (vErr code : {35, 200, -1}) {
        EXPECT_STREQ(vError_GetErrorText(code), "vErrUnknown") << code;
        EXPECT_STREQ(vError_GetErrorDescription(code), "Unknown error") << code;
    }
}
