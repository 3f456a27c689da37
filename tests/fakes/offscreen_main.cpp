// The main of a test that needs a Qt GUI application: offscreen, no display.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <stdlib.h>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
