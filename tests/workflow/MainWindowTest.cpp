// SPDX-License-Identifier: GPL-3.0-or-later
#include "NotificationNames.h"
#include "StatusTexts.h"
#include "WorkflowFixture.h"

#include "Desktop.h"
#include "DropArea.h"
#include "NotificationCenter.h"
#include "ProgressIndicator.h"
#include "StylePreviews.h"
#include "UserDefaults.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest/QTest>

#include <sys/stat.h>

using namespace kanvo;

namespace {
// The texts of all popup entries in order, so whole lists can be compared.
QStringList popupItems(const MainView& vc) {
    QStringList items;
    for (int i = 0; i < vc.popup->count(); ++i)
        items << vc.popup->itemText(i);
    return items;
}
} // namespace

TEST_F(WorkflowTest, PopupListsNpzThenModelInNameOrderWithRunAllLastAndSelected) {
    // notes.txt has neither model extension, so it gets no entry.
    addModels({"b.npz", "candy.t7.npz", "a.npz", "c.model", "la_muse.model", "notes.txt"});
    auto& c = makeController();
    // npz models sorted by title come first (a, b, candy), then .model ones (c, la_muse), then the
    // run-all entry.
    EXPECT_EQ(popupItems(c), (QStringList{"a", "b", "candy", "c", "la_muse", StatusTexts::runAllModels}));
    // A fresh window has the run-all entry selected.
    EXPECT_EQ(c.popup->currentIndex(), c.popup->count() - 1);
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_TRUE(UserDefaults::boolForKey("allStylesOneVideo")); // first-run default stored
}

TEST_F(WorkflowTest, MissingModelsFolderLeavesOnlyRunAllModels) {
    // The models folder under root is removed before the window is built.
    QDir(QDir(root.path()).filePath("share/kanvo/models")).removeRecursively();
    auto& c = makeController();
    EXPECT_EQ(popupItems(c), QStringList{StatusTexts::runAllModels});
}

TEST_F(WorkflowTest, PopupShowsTheInputInEveryStyleUntilTheInputChanges) {
    addModels({"a.npz", "b.npz", "c.model"});
    installCopyingGen(); // a style's preview is the small copy itself
    auto& c = makeController();
    c.popup->setPreviewsEnabled(true);
    // The first available size of each entry's icon, or an empty QSize when the entry has no icon.
    const auto iconSizes = [&c] {
        QList<QSize> sizes;
        for (int i = 0; i < c.popup->count(); ++i) {
            const QList<QSize> available = c.popup->itemIcon(i).availableSizes();
            sizes << (available.isEmpty() ? QSize() : available.first());
        }
        return sizes;
    };
    // Four entries, three styles and run all, none with an icon before an input is dropped.
    const QList<QSize> plain{QSize(), QSize(), QSize(), QSize()};
    EXPECT_EQ(iconSizes(), plain);
    // The dropdown's view draws icons at 64×48, whatever size the previews were made at.
    EXPECT_EQ(c.popup->view()->iconSize(), QSize(64, 48));

    drop(test::writePicture(work.path() + "/wide.png", 400, 300));
    // A 400×300 input gives 160×120 previews: the longest side is 160 and the aspect is kept. The
    // run-all entry never gets an icon.
    const QList<QSize> wide{QSize(160, 120), QSize(160, 120), QSize(160, 120), QSize()};
    // Previews are made in the background, so the test polls for up to 20 s.
    ASSERT_TRUE(test::waitUntil([&] { return iconSizes() == wide; }, std::chrono::seconds(20)));
    EXPECT_EQ(popupItems(c), (QStringList{"a", "b", "c", StatusTexts::runAllModels}))
        << "titles and order kept";

    // Another input drops the previews at once and brings its own.
    drop(test::writePicture(work.path() + "/tall.png", 100, 300));
    // Right after the new drop, before any new preview exists, the old previews are already gone.
    EXPECT_EQ(iconSizes(), plain);
    // 100×300 scaled to a height of 160 gives a width of 100×160/300 = 53.3, which becomes 53.
    const QList<QSize> tall{QSize(53, 160), QSize(53, 160), QSize(53, 160), QSize()};
    ASSERT_TRUE(test::waitUntil([&] { return iconSizes() == tall; }, std::chrono::seconds(20)));

    // An input that is refused leaves plain entries and ends the previews' round.
    drop(work.path() + "/missing.png");
    // A refused input clears the icons and leaves the previews with no input to work on.
    EXPECT_EQ(iconSizes(), plain);
    EXPECT_TRUE(c.popup->previews()->input().isEmpty());
}

TEST(ModelTitle, RemovesTwoExtensions) {
    // Up to two trailing extensions go: "candy.t7.npz" gives candy and "a.b.c.npz" keeps a.b; dots
    // in the folder name are ignored; a name with no extension stays.
    const std::pair<const char*, const char*> cases[] = {
        {"m/la_muse.model", "la_muse"}, {"m/candy.t7.npz", "candy"}, {"m/plain", "plain"},
        {"m/a.b.c.npz", "a.b"},         {"m.d/udnie.npz", "udnie"},
    };
    for (const auto& [path, title] : cases)
        EXPECT_EQ(StylizeJob::modelTitle(path), title) << path;
}

TEST_F(WorkflowTest, TakingInMediaDecidesStillOrMovieAndStatus) {
    auto& c = makeController();
    const QString still = test::writePicture(work.path() + "/cat.jpg", 64, 48);
    drop(still);
    EXPECT_FALSE(c.session().inputIsMovie());
    EXPECT_EQ(c.session().input(), still);
    EXPECT_EQ(c.explain->text(), StatusTexts::hitGo);
    // The still is loaded into the drop area at its own size.
    EXPECT_EQ(c.dropArea->image().size(), QSize(64, 48));

    // The movie test takes any case: camera files are named clip.MOV.
    const QString upper = test::writeFile(work.path() + "/clip.MOV", "not a movie");
    drop(upper);
    EXPECT_TRUE(c.session().inputIsMovie());
    EXPECT_EQ(c.dropArea->getDroppedPath(), upper);

    // A file that cannot be taken in is forgotten, and the status line says why.
    struct Refused {
        QString path;
        QString why;
    };
    // A FIFO named .png passes the extension check but is not a regular file; mkfifo with mode
    // 0600 creates it in the work folder.
    const QString fifo = work.path() + "/pipe.png";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Refusal cases: text in a .png, a missing file, the FIFO, and a text file; the status must
    // start with the given reason.
    for (const Refused& r : {Refused{test::writeFile(work.path() + "/fake.png", "not a picture"),
                                     "fake.png is not a picture that can be read."},
                             Refused{work.path() + "/missing.jpg", "missing.jpg does not exist."},
                             Refused{fifo, "pipe.png is not a regular file."},
                             Refused{test::writeFile(work.path() + "/notes.txt", "text"),
                                     "notes.txt is not a picture or movie"}}) {
        // Dropping the still first and overwriting the status shows that each refusal both clears
        // an accepted input and writes its own text.
        drop(still);
        c.explain->setText("before");
        drop(r.path);
        EXPECT_FALSE(c.session().inputIsMovie()) << r.path.toStdString();
        EXPECT_EQ(c.dropArea->getDroppedPath(), "") << r.path.toStdString();
        EXPECT_EQ(c.session().input(), "") << r.path.toStdString();
        EXPECT_TRUE(c.explain->text().startsWith(r.why)) << c.explain->text().toStdString();
    }

    const QString movie = test::writeFile(work.path() + "/clip.mov", "not a movie");
    drop(movie);
    EXPECT_TRUE(c.session().inputIsMovie());
    EXPECT_EQ(c.session().input(), movie);
    // A movie gets no thumbnail in the drop area, but its path is kept.
    EXPECT_TRUE(c.dropArea->image().isNull()); // no thumbnail; the movie stays the input
    EXPECT_EQ(c.dropArea->getDroppedPath(), movie);
}

// Whatever the window showed before, a new input says it is ready for Go.
TEST_F(WorkflowTest, ANewInputAfterAResultSaysHitGo) {
    addModels({"a.model"});
    installCopyingGen();
    auto& c = makeController();
    const QString still = test::writePicture(work.path() + "/cat.png", 32, 32);
    const QString movie = test::writeFile(work.path() + "/clip.mp4", "not a movie");
    // Each round first makes a result from the still; then a movie, and later a still, replace it,
    // and each must bring back hitGo rather than the created text.
    for (const QString& next : {movie, still}) {
        SCOPED_TRACE(next.toStdString());
        drop(still);
        c.popup->setCurrentIndex(0);
        QTest::mouseClick(c.goButton, Qt::LeftButton);
        ASSERT_TRUE(waitForJobEnd());
        ASSERT_EQ(c.explain->text(), StatusTexts::created);
        drop(next);
        EXPECT_EQ(c.session().input(), next);
        EXPECT_EQ(c.explain->text(), StatusTexts::hitGo);
    }
}

// Refused drags are said while the file is dragged over the window; nothing is taken in.
TEST_F(WorkflowTest, ARefusedDragSaysWhy) {
    auto& c = makeController();
    const QString still = test::writePicture(work.path() + "/cat.png", 32, 32);
    drop(still);
    struct Case {
        QList<QUrl> urls;
        QString status;
    };
    // Three refusals: a webp by its extension (the message lists the accepted ones), a folder, and
    // a remote URL.
    const Case cases[] = {
        {{QUrl::fromLocalFile(test::writeFile(work.path() + "/photo.webp", "RIFF"))},
         "photo.webp is not a picture or movie (jpg, jpeg, bmp, png, mpg, mov, m4v, qt, mp4)."},
        {{QUrl::fromLocalFile(work.path())}, QFileInfo(work.path()).fileName() + " is not a regular file."},
        {{QUrl("https://example.com/cat.jpg")}, "Only picture and movie files can be dropped here."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status.toStdString());
        c.explain->setText("before");
        QMimeData data;
        data.setUrls(k.urls);
        // Only a drag-enter is sent, with no drop, so the status must be set during the drag and
        // the input must stay the still.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(c.dropArea, &enter);
        EXPECT_FALSE(enter.isAccepted());
        EXPECT_EQ(c.explain->text(), k.status);
        EXPECT_EQ(c.session().input(), still);
    }
}

TEST_F(WorkflowTest, BadStillImagesAreForgottenWithoutHarm) {
    auto& c = makeController();
    QDir().mkpath(work.path() + "/folder.png");
    // Text in a .jpg, an empty .png, a folder named .png and a missing .bmp.
    const QStringList bad{test::writeFile(work.path() + "/text.jpg", "hello, not a jpeg"),
                          test::writeFile(work.path() + "/empty.png", ""), work.path() + "/folder.png",
                          work.path() + "/missing.bmp"};
    for (const auto& path : bad) {
        drop(path);
        EXPECT_EQ(c.dropArea->getDroppedPath(), "") << path.toStdString();
        EXPECT_TRUE(c.dropArea->image().isNull()) << path.toStdString();
        EXPECT_EQ(c.goButton->text(), "Go");
    }
    // Refusing the bad files leaves them on disk as they were.
    EXPECT_TRUE(QFileInfo(work.path() + "/folder.png").isDir());
    EXPECT_EQ(QFileInfo(work.path() + "/empty.png").size(), 0);
}

TEST_F(WorkflowTest, ClickRevealsSuppliedFileUntilAnOutputExists) {
    auto& c = makeController();
    const QString still = test::writePicture(work.path() + "/cat.png", 32, 32);
    drop(still);
    // With no output yet, clicking the picture reveals the dropped file.
    QTest::mouseClick(c.dropArea, Qt::LeftButton);
    EXPECT_EQ(DesktopLog::lastRevealed(), still);

    installCopyingGen();
    addModels({"a.model"});
    // The second window is made after the copying tool and a model are installed, so its popup
    // lists a.
    auto& c2 = makeController();
    drop(still);
    c2.popup->setCurrentIndex(0);
    const int before = jobsEnded;
    QTest::mouseClick(c2.goButton, Qt::LeftButton);
    // jobsEnded counts finished jobs; once it passes its earlier value, this job has ended.
    ASSERT_TRUE(test::waitUntil([&] { return jobsEnded > before; }));
    ASSERT_FALSE(c2.session().lastResult().isEmpty());
    QTest::mouseClick(c2.dropArea, Qt::LeftButton);
    // Once a result exists, the click reveals the result instead of the input.
    EXPECT_EQ(DesktopLog::lastRevealed(), c2.session().lastResult());
}

// With no file manager on the session bus and no xdg-open, the status line says that the
// file could not be shown.
TEST_F(WorkflowTest, ARevealThatNothingAnswersIsSaid) {
    auto bus = QDBusConnection::sessionBus();
    // The test holds only where no FileManager1 service is registered; where one answers, the
    // reveal would succeed, so the test is skipped.
    if (bus.isConnected() && bus.interface()->isServiceRegistered("org.freedesktop.FileManager1").value())
        GTEST_SKIP() << "a file manager answers on the session bus";
    auto& c = makeController();
    const QString still = test::writePicture(work.path() + "/cat.png", 32, 32);
    drop(still);
    const QByteArray path = qgetenv("PATH");
    // An empty temporary folder used as PATH hides xdg-open for the click.
    const QTemporaryDir empty; // a PATH without xdg-open
    qputenv("PATH", empty.path().toUtf8());
    QTest::mouseClick(c.dropArea, Qt::LeftButton);
    const bool said = test::waitUntil([&] { return c.explain->text() != StatusTexts::hitGo; });
    // PATH is restored before the ASSERT, because a failing ASSERT returns at once and would leave
    // the process with the empty PATH.
    qputenv("PATH", path);
    ASSERT_TRUE(said);
    EXPECT_EQ(c.explain->text(),
              "cat.png could not be shown in the file manager: no file manager answered, and xdg-open is not "
              "installed");
}

// The session hands the job's pictures over on the main thread (StylizeSessionTest); the
// view shows each one in the picture area.
TEST_F(WorkflowTest, APictureTheSessionShowsAppearsInThePictureArea) {
    auto& c = makeController();
    const QString frame = test::writePicture(work.path() + "/Anything.png", 40, 30);
    // The signal is emitted directly, with no job, so only the view's display of what the session
    // hands over is tested.
    emit c.session().pictureToShow(frame);
    EXPECT_EQ(c.dropArea->image().size(), QSize(40, 30));
}

TEST(DropArea, ExtensionCheckOnTheDraggedFiles) {
    DropArea view;
    auto check = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        return view.checkExtension(&data);
    };
    const QTemporaryDir folder; // the files need not exist: a drop is judged by its names
    auto file = [&](const char* name) {
        return QUrl::fromLocalFile(folder.filePath(QString::fromLatin1(name)));
    };
    // The extension's case does not matter and only the last extension counts: movie.final.mp4
    // passes while archive.png.txt and the empty extension of "dot." do not.
    for (auto ok :
         {"Photo.JPG", "clip.MOV", "movie.final.mp4", "a.jpeg", "b.bmp", "c.png", "d.mpg", "e.m4v", "f.qt"})
        EXPECT_TRUE(check({file(ok)})) << ok;
    for (auto no : {"scan.tiff", "anim.gif", "notes.txt", "README", "archive.png.txt", "dot."})
        EXPECT_FALSE(check({file(no)})) << no;
    // Several files make a queue: one picture or movie among them is enough (the window lists
    // the others as refused).
    EXPECT_TRUE(check({file("a.png"), file("b.txt"), file("c.txt")}));
    EXPECT_TRUE(check({file("a.txt"), file("b.jpg")}));
    EXPECT_FALSE(check({file("a.txt"), file("b.gif")}));
    // A remote URL is refused even when its name ends in .jpg.
    EXPECT_FALSE(check({QUrl("https://example.com/cat.jpg")}));
    QMimeData pictureOnly;
    pictureOnly.setImageData(QImage(4, 4, QImage::Format_RGB32));
    // Image data without URLs is refused, and checking never sets a dropped path.
    EXPECT_FALSE(view.checkExtension(&pictureOnly));
    EXPECT_EQ(view.getDroppedPath(), "");
    // The accepted extensions, in the order the refusal messages list them.
    EXPECT_EQ(view.fileTypes(), (QStringList{"jpg", "jpeg", "bmp", "png", "mpg", "mov", "m4v", "qt", "mp4"}));
}

TEST(DropArea, DropStoresThePathsAndPostsClickPosts) {
    DropArea view;
    view.resize(200, 200);
    view.show();
    int dropped = 0, clicked = 0;
    // The observers count each posted drop and click notification.
    auto t1 = NotificationCenter::defaultCenter().addObserver(Notifications::userDroppedImage,
                                                              [&](const Payload&) { ++dropped; });
    auto t2 = NotificationCenter::defaultCenter().addObserver(Notifications::userClickedOnImage,
                                                              [&](const Payload&) { ++clicked; });
    auto dropFiles = [&](const QStringList& names) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& n : names)
            urls << QUrl::fromLocalFile(n);
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &enter);
        QDropEvent dropEvent(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // The drop is sent only when the enter was accepted, as a real drag would do.
        if (enter.isAccepted()) QCoreApplication::sendEvent(&view, &dropEvent);
        return enter.isAccepted();
    };
    const QTemporaryDir folder; // the files need not exist: a drop is judged by its names
    auto at = [&](const char* name) { return folder.filePath(QString::fromLatin1(name)); };
    EXPECT_TRUE(dropFiles({at("First.PNG"), at("second.jpg")}));
    // The first of several dropped files becomes the dropped path, and all of them are kept in
    // order.
    EXPECT_EQ(view.getDroppedPath(), at("First.PNG"));
    EXPECT_EQ(view.droppedFilePaths(), (QStringList{at("First.PNG"), at("second.jpg")}));
    EXPECT_TRUE(view.fileTypeIsOk());
    EXPECT_TRUE(dropFiles({at("clip.mov")}));
    EXPECT_EQ(view.getDroppedPath(), at("clip.mov"));
    EXPECT_EQ(view.droppedFilePaths(), QStringList{at("clip.mov")});
    // Two accepted drops posted two notifications.
    EXPECT_EQ(dropped, 2);
    // A refused drag posts nothing and keeps the previous path, although fileTypeIsOk turns false.
    EXPECT_FALSE(dropFiles({at("notes.txt")}));
    EXPECT_FALSE(view.fileTypeIsOk());
    EXPECT_EQ(view.getDroppedPath(), at("clip.mov"));
    QTest::mouseClick(&view, Qt::LeftButton);
    EXPECT_EQ(clicked, 1);

    // A press held on the picture is a hold, not a click.
    QList<bool> holds;
    QObject::connect(&view, &DropArea::held, [&](bool down) { holds << down; });
    QTest::mousePress(&view, Qt::LeftButton);
    // The press is held until held(true) arrives (up to 5 s), so the release ends a hold and is
    // not a click.
    ASSERT_TRUE(test::waitUntil([&] { return !holds.isEmpty(); }, std::chrono::seconds(5)));
    QTest::mouseRelease(&view, Qt::LeftButton);
    EXPECT_EQ(holds, (QList<bool>{true, false}));
    EXPECT_EQ(clicked, 1);
}

// Several files dropped at once form a queue in the window; Stop ends the file being made
// and leaves the queue waiting as it was, and the next Go makes every file.
TEST_F(WorkflowTest, DroppedFilesFormAQueueThatStopLeavesWaiting) {
    addModels({"a.npz"});
    installFakeGen("#!/bin/sh\necho started\nwhile :; do sleep 0.1; done\n");
    auto& c = makeController();
    const QString a = test::writePicture(work.path() + "/a.png", 40, 30);
    const QString b = test::writePicture(work.path() + "/b.png", 30, 40);
    const QString gif = test::writeFile(work.path() + "/anim.gif", "GIF89a");
    QMimeData data;
    // The gif sits between two pictures; the enter is accepted because a.png and b.png pass.
    data.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(gif), QUrl::fromLocalFile(b)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(c.dropArea, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent dropEvent(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(c.dropArea, &dropEvent);

    auto rows = [&] {
        QStringList out;
        for (int i = 0; i < c.queueList->count(); ++i)
            out << c.queueList->item(i)->text();
        return out;
    };
    // The row for a refused file shows its reason after an em dash.
    const QString refused =
        "anim.gif \u2014 refused: is not a picture or movie (jpg, jpeg, bmp, png, mpg, mov, m4v, qt, mp4)";
    ASSERT_TRUE(c.session().hasQueue());
    EXPECT_FALSE(c.queueList->isHidden());
    // The queue keeps drop order and lists the refused file as a row; the first accepted file is
    // shown at 40×30.
    EXPECT_EQ(rows(), (QStringList{"a.png \u2014 waiting", refused, "b.png \u2014 waiting"}));
    EXPECT_EQ(c.dropArea->image().size(), QSize(40, 30));

    c.popup->setCurrentIndex(0);
    c.goButtonClicked();
    EXPECT_EQ(rows(), (QStringList{"a.png \u2014 working", refused, "b.png \u2014 waiting"}));
    // "1 of 2" counts only the accepted files, not the gif.
    EXPECT_EQ(c.inputLabel->text(), "Input: a.png, file 1 of 2 in the queue");
    c.goButtonClicked(); // Stop
    ASSERT_TRUE(waitForJobEnd());
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_EQ(c.explain->text(), StatusTexts::stopped);
    // Stop puts the working file back to waiting, and nothing is marked made.
    EXPECT_EQ(rows(), (QStringList{"a.png \u2014 waiting", refused, "b.png \u2014 waiting"}));

    // With the copying tool in place of the endless one, the next Go can run the whole queue to
    // its end.
    installCopyingGen();
    c.goButtonClicked();
    ASSERT_TRUE(test::waitUntil([&] { return c.goButton->text() == "Go" && !c.session().isRunning(); },
                                std::chrono::seconds(20)));
    EXPECT_EQ(rows(), (QStringList{"a.png \u2014 made", refused, "b.png \u2014 made"}));
    // Each queued file ran once with a.npz, the selected style.
    EXPECT_EQ(loggedModels(), (QStringList{"a.npz", "a.npz"}));
}
