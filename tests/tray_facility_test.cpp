// The Qt tray facility, offscreen: texts shown as written, calls carried to the
// main thread, and calls after exit failing at once.
#include "shell/tray.h"

#include "platform/background_threads.h"
#include "tests/fakes/event_loop.h"
#include "tests/fakes/test_files.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTextDocument>
#include <QTimer>

#include <future>
#include <thread>

namespace quarvel::shell {
namespace {

using testing::run_events_until;

// The menus the facility made, newest last.
std::vector<QMenu*> menus() {
    std::vector<QMenu*> out;
    for (QWidget* w : QApplication::allWidgets())
        if (auto* m = qobject_cast<QMenu*>(w)) out.push_back(m);
    return out;
}

std::string shown_as(const std::string& tooltip) {
    // What a tooltip label shows for the text it is given.
    QTextDocument doc;
    const QString text = QString::fromStdString(tooltip);
    if (Qt::mightBeRichText(text)) doc.setHtml(text);
    else doc.setPlainText(text);
    return doc.toPlainText().toStdString();
}

TEST(TrayFacility, TextsAreShownAsWritten) {
    for (const std::string text : {"hostname: LAB & CO", "<b>bold</b> & <i>x</i>", "a\nb", "plain"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(shown_as(tooltip_text(text)), text);
    }
    auto tray = make_qt_tray("quarvel", platform::BackgroundThreads::create({}));
    auto item = tray->create_item({.id = "hostname", .text = "hostname: LAB & CO", .enabled = false});
    ASSERT_TRUE(item);
    const auto before = menus().size();
    auto menu = tray->create_menu({*item});
    ASSERT_TRUE(menu);
    ASSERT_EQ(menus().size(), before + 1);
    QMenu* shown = nullptr;
    for (QMenu* m : menus())
        if (m->actions().size() == 1 && m->actions()[0]->property("quarvel_id") == "hostname") shown = m;
    ASSERT_TRUE(shown);
    // A mnemonic-free rendering shows one '&'.
    EXPECT_EQ(shown->actions()[0]->iconText().toStdString(), "hostname: LAB & CO");
    ASSERT_TRUE((*item)->set_text("a && b"));
    EXPECT_EQ(shown->actions()[0]->iconText().toStdString(), "a && b");
}

TEST(TrayFacility, CallsFromOtherThreadsRunOnTheMainThread) {
    auto tray = make_qt_tray("quarvel", platform::BackgroundThreads::create({}));
    auto made = std::async(std::launch::async, [&] {
        return tray->create_item({.kind = TrayItemSpec::Kind::Check, .id = "start_on_login", .text = "start on login"});
    });
    ASSERT_TRUE(run_events_until([&] { return made.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto item = made.get();
    ASSERT_TRUE(item);
    auto checked = std::async(std::launch::async, [&] { return (*item)->set_checked(true); });
    ASSERT_TRUE(run_events_until([&] { return checked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(checked.get());
    EXPECT_FALSE(tray->has_icon("quarvel"));
    EXPECT_FALSE(tray->set_icon_tooltip("quarvel", "x"));
}

TEST(TrayFacility, TheNotificationSenderIsOneOfTheProgramsThreads) {
    // However its server answers, the sender ends with the program's threads:
    // the exit joins it, or names it when it is still stuck in a call.
    auto threads = platform::BackgroundThreads::create({});
    auto tray = make_qt_tray("quarvel", threads);
    ASSERT_TRUE(tray->notify("quarvel — back online", "service running normally."));
    EXPECT_EQ(threads->running(), 1u);
    const auto left = threads->join_all(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(threads->running(), 0u);
    auto later = tray->notify("quarvel — back online", "service running normally.");
    EXPECT_FALSE(later);
}

// Last: it ends the event loop.
TEST(TrayFacility, ZCallsAfterExitFailAtOnce) {
    auto tray = make_qt_tray("quarvel", platform::BackgroundThreads::create({}));
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QApplication::exec();
    // The main thread turns no events now: a call that waited would time out
    // with another message.
    auto result = std::async(std::launch::async, [&] { return tray->set_icon_tooltip("quarvel", "x"); }).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "the program is ending");
    auto item = std::async(std::launch::async, [&] { return tray->create_item({.id = "exit", .text = "exit"}); }).get();
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().text, "the program is ending");
}

}  // namespace
}  // namespace quarvel::shell
