// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Bundle.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kanvo::test {

// A package in a temporary folder whose style tool is the stand-in (see FakeGen.cpp) and
// whose watermark is a 60 x 20 picture, with the watermark switched on.
class MovieFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        const QString root = path("bundle");
        ASSERT_TRUE(makeFakePackage(root, QStringLiteral(KANVO_FAKE_GEN)));
        ASSERT_FALSE(writePicture(QDir(root).filePath("share/kanvo/Watermark.jpg"), 60, 20).isEmpty());
        Bundle::setRoot(root);
        UserDefaults::remove("removeWatermarkChecked");
    }
    void TearDown() override { Bundle::setRoot({}); }

    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

} // namespace kanvo::test
