// The main of a test that needs Qt widgets: offscreen, no display.
#include <gtest/gtest.h>

#include <QApplication>

#include <stdlib.h>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
