// The layout writer never writes through what lies at its temporary name.
#include "desktop/src/window_state.h"
#include "tests/fakes/test_files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::read_bytes;
using quarvel::testing::TempDir;
using quarvel::testing::write_bytes;

TEST(LayoutWrite, APlantedLinkAtTheTemporaryNameIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path folder = dir.path() / "app.quarvel.desktop";
    fs::create_directories(folder);
    write_bytes(dir.path() / "victim", "precious");
    fs::create_symlink(dir.path() / "victim", folder / fmt::format("layout.{}.tmp", ::getpid()));

    LayoutState state(folder / "layout.json", {});
    EXPECT_EQ(std::get<bool>(save_sidebar_collapsed(state, true)), true);
    EXPECT_EQ(read_bytes(dir.path() / "victim"), "precious");
    EXPECT_EQ(read_bytes(folder / "layout.json"), "{\n  \"sidebar\": {\n    \"collapsed\": true\n  }\n}");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ::testing::ElementsAre("layout.json"));
}

}  // namespace
}  // namespace quarvel::desktop
