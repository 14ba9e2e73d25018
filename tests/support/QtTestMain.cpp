// GoogleTest entry point for tests that need a Qt application object (signals, queued calls).
#include <QCoreApplication>

#ifdef QUILLSAY_ATSPI_CLIENT
#include "platform/atspi/AtspiAccessibility.h"
#endif

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
#ifdef QUILLSAY_ATSPI_CLIENT
    quillsay::atspi::AtspiAccessibility::keepQtOffTheDefaultMainContext();
#endif
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
