#include "fwk/fwk_args.h"
#include "fwk/fwk_context.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

using namespace tamro_test;

TEST(fwk_output, null_context_reaches_standard_output_only) {
    std::string out = capture_stdout([] {
        fwk_print(nullptr, "hello");
        fwk_error(nullptr, "bad");
    });
    EXPECT_EQ(out, "hello\nbad\n");
}
