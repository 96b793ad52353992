// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MainView.h"
#include "StylePopup.h"
#include "StylizeSession.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

// A private application package (models, watermark, a fake or real gen) and a window
// controller built on it.
class WorkflowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts empty model files with these names into the package's models folder.
    void addModels(const QStringList& names);
    // Installs a fake gen: a shell script body run with the real argument list.
    void installFakeGen(const QByteArray& body);
    // A fake gen that logs its model to log(), prints 16 lines and copies input to output.
    void installCopyingGen();
    QString log() const { return root.path() + "/gen.log"; }
    QStringList loggedModels() const;

    // A window controller with the style previews off (tests of previews switch them on).
    kanvo::MainView& makeController();
    // A window whose one style's tool prints a line and then runs until stopped; Go pressed.
    kanvo::MainView& startEndlessToolRun();
    // Drops a file on the view as the drop target does.
    void drop(const QString& path);
    bool waitForJobEnd(int timeoutMs = 20000);

    QTemporaryDir root;
    QTemporaryDir work;
    std::unique_ptr<kanvo::MainView> vc;
    int jobsEnded = 0;
};

// The default fake tool's script: logs the model, prints sixteen lines, copies the picture.
extern const QByteArray kCopyingGen;
