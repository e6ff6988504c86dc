// Uninstall detection and the delete command of the worker, run as the real program in
// a sandbox laid out as an installation, with a stand-in uninstaller and monitor.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/fs.h"
#include "support/standins/worker_sandbox.h"

using workertest::countOf;
using workertest::WorkerSandbox;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void makeFile(const std::string& path) {
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
    testsupport::writeFile(path, "x");
}

class WorkerUninstall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(box.ready());
        // The uninstaller is named as the installer names it, with ".exe"; the file has none.
        ASSERT_TRUE(workertest::copyProgram(box.standinPath(), box.folder() + "/uninst"));
        makeFile(box.folder() + "/PelHCAATLAdapter.so");
        copyFolder = box.path("ProgramData/TarvikKestrovan");
        makeFile(copyFolder + "/Session_1.so");
        makeFile(copyFolder + "/.hidden.so");
        makeFile(copyFolder + "/keep.txt");
    }
    std::string uninstaller() const { return box.folder() + "/uninst.exe"; }
    WorkerSandbox box;
    std::string copyFolder;
};

TEST_F(WorkerUninstall, OnlyTopLevelLibrariesLeftRunsTheUninstallerSilentlyAndCleansTheCopyFolder) {
    // The uninstaller's path holds a blank ("Program Files"): it stays one argument.
    EXPECT_EQ(box.run({"-uninstalldetect", uninstaller(), "1"}), 0);
    EXPECT_TRUE(exists(box.worker())) << "the program file goes only after the worker has ended";
    std::string log = box.log();
    EXPECT_NE(log.find("argv[0] = " + uninstaller()), std::string::npos);
    EXPECT_NE(log.find("argv[1] = 1"), std::string::npos);
    EXPECT_NE(log.find("Uninstall detect result: TotolSize = 1 MainSize = 1"), std::string::npos);
    EXPECT_NE(log.find("->Unstall"), std::string::npos);
    EXPECT_TRUE(box.waitRecord("uninst", "start"));
    EXPECT_NE(box.records("uninst").find(" /S"), std::string::npos);
    EXPECT_FALSE(exists(copyFolder + "/Session_1.so"));
    EXPECT_FALSE(exists(copyFolder + "/.hidden.so"));
    EXPECT_TRUE(exists(copyFolder + "/keep.txt"));
    // The deferred self-delete, about two seconds after the end of the run.
    EXPECT_TRUE(workertest::waitUntil([&] { return !exists(box.worker()); }, 15000));
}

TEST_F(WorkerUninstall, LibrariesLeftInASubfolderTellTheMonitorToGoOn) {
    makeFile(box.folder() + "/Components/Other.so");
    ASSERT_EQ(box.run({"-start"}), 0);
    ASSERT_TRUE(box.waitRecord("TarvikKestrovanMonitor", "mutex held"));
    EXPECT_EQ(box.run({"-uninstalldetect", uninstaller(), "1"}), 0);
    std::string log = box.log();
    EXPECT_NE(log.find("Uninstall detect result: TotolSize = 2 MainSize = 1"), std::string::npos);
    EXPECT_NE(log.find("->MonitorStart"), std::string::npos);
    EXPECT_TRUE(box.waitRecord("TarvikKestrovanMonitor", "instruction KestrovanInstruction_MonitorStart from KestrovanWorker-"));
    EXPECT_TRUE(box.records("uninst").empty());
    EXPECT_TRUE(exists(copyFolder + "/Session_1.so"));
}

TEST_F(WorkerUninstall, NoTopLevelLibraryMeansUninstallMode) {
    std::remove((box.folder() + "/PelHCAATLAdapter.so").c_str());
    EXPECT_EQ(box.run({"-uninstalldetect", uninstaller(), "1"}), 0);
    std::string log = box.log();
    EXPECT_NE(log.find("INVALID_HANDLE_VALUE at " + box.folder() + "/*.so"), std::string::npos);
    EXPECT_NE(log.find("MainFileList: Uninstall mode"), std::string::npos);
    EXPECT_TRUE(box.waitRecord("uninst", " /S"));
}

TEST_F(WorkerUninstall, ALinuxUninstallerPathIsTakenAsItIs) {
    // No ".exe", below a folder with a blank in its name: still one argument, and run
    // as it is named, without the Windows installer's silent switch.
    std::string linux = box.folder() + "/uninstall";
    ASSERT_TRUE(workertest::copyProgram(box.standinPath(), linux));
    EXPECT_EQ(box.run({"-uninstalldetect", linux, "1"}), 0);
    std::string log = box.log();
    EXPECT_NE(log.find("argv[0] = " + linux), std::string::npos) << log;
    EXPECT_NE(log.find("argv[1] = 1"), std::string::npos) << log;
    EXPECT_TRUE(box.waitRecord("uninstall", "start"));
    EXPECT_EQ(box.records("uninstall").find("/S"), std::string::npos) << box.records("uninstall");
    EXPECT_FALSE(exists(copyFolder + "/Session_1.so"));
}

TEST_F(WorkerUninstall, OneArgumentIsAParameterErrorAndKeepsTheProgramFile) {
    // 61005 in the log; the exit status keeps its low byte.
    EXPECT_EQ(box.run({"-uninstalldetect", uninstaller()}), 61005 & 0xFF);
    std::string log = box.log();
    EXPECT_NE(log.find("Kestrovan uninstall detect: Parameter error"), std::string::npos);
    EXPECT_NE(log.find("Exit code: 61005"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_TRUE(exists(box.worker()));
    EXPECT_TRUE(box.records("uninst").empty());
}

class WorkerDelete : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(box.ready()); }
    WorkerSandbox box;
};

TEST_F(WorkerDelete, RemovesTheTargetThenItsEmptyParents) {
    struct Case {
        const char* name;
        std::string target;  // relative to the sandbox
        bool fileMode;
    };
    const Case cases[] = {
        {"folder path", "Data/Tarvik/Cache/", false},
        {"file path", "Data/Tarvik/Cache/cache.bin", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeFile(box.path("Data/Tarvik/Cache/cache.bin"));
        if (!c.fileMode) std::remove(box.path("Data/Tarvik/Cache/cache.bin").c_str());
        makeFile(box.path("Data/keep.txt"));  // stops the climb
        size_t before = box.log().size();
        EXPECT_EQ(box.run({"-delete", "\"" + box.path(c.target) + "\""}), 0);
        std::string log = box.log().substr(before);
        EXPECT_EQ(log.find("File mode") != std::string::npos, c.fileMode);
        EXPECT_NE(log.find("Folder mode"), std::string::npos);
        EXPECT_FALSE(exists(box.path("Data/Tarvik/Cache")));
        EXPECT_FALSE(exists(box.path("Data/Tarvik")));
        EXPECT_TRUE(exists(box.path("Data/keep.txt")));
        EXPECT_NE(log.find("Delete " + box.path("Data/Tarvik") + " success"), std::string::npos);
        EXPECT_NE(log.find("Delete " + box.path("Data") + " retry too many times"), std::string::npos);
        EXPECT_TRUE(workertest::waitUntil([&] { return !exists(box.worker()); }, 15000));
        ASSERT_TRUE(workertest::copyProgram(workertest::buildDir() + "/bin/TarvikKestrovanWorker", box.worker()));
    }
}

TEST_F(WorkerDelete, ADottedFolderNameWithoutTrailingSeparatorIsTakenForAFile) {
    makeFile(box.path("Data/Tarvik.d/inside.txt"));
    std::remove(box.path("Data/Tarvik.d/inside.txt").c_str());
    EXPECT_EQ(box.run({"-delete", box.path("Data/Tarvik.d")}), 0);
    std::string log = box.log();
    EXPECT_NE(log.find("File mode"), std::string::npos);
    EXPECT_NE(log.find("Delete " + box.path("Data/Tarvik.d") + " retry too many times"), std::string::npos);
    EXPECT_NE(log.find("Try too many times"), std::string::npos);
    EXPECT_EQ(log.find("Folder mode"), std::string::npos);
    EXPECT_TRUE(exists(box.path("Data/Tarvik.d")));
}

}  // namespace
