// The test support's processes and scratch directories on POSIX systems:
// children made by fork, the built tool run by exec with its standard
// output caught through a pipe, under a file-size limit or as another user.
// tests/processes_windows.cpp does the same with CreateProcessW.
#include "tests/test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_support {

std::filesystem::path scratchDirectory()
{
	std::string pattern = (std::filesystem::temp_directory_path() / "velotab-test-XXXXXX").string();
	if (mkdtemp(pattern.data()) == nullptr) {
		ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
		return {};
	}
	removeAtExit(pattern);
	return pattern;
}

RunResult runInChild(const std::function<void()>& body)
{
	RunResult result;
	int pipeEnds[2];
	if (pipe(pipeEnds) != 0) {
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
		return result;
	}
	// Nothing this process has buffered may come out twice.
	std::fflush(stdout);
	const pid_t child = fork();
	if (child == 0) {
		dup2(pipeEnds[1], STDOUT_FILENO);
		close(pipeEnds[0]);
		close(pipeEnds[1]);
		body();
		std::fflush(stdout);
		_exit(0);
	}
	close(pipeEnds[1]);
	if (child < 0) {
		ADD_FAILURE() << "fork: " << std::strerror(errno);
		close(pipeEnds[0]);
		return result;
	}
	char buffer[4096];
	ssize_t got;
	while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
		if (got > 0)
			result.output.append(buffer, static_cast<std::size_t>(got));
	close(pipeEnds[0]);
	int status = 0;
	while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
	}
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		result.signal = WTERMSIG(status);
	return result;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                     const std::filesystem::path& directory, const std::function<bool()>& prepare)
{
	return runInChild([&] {
		if (!directory.empty() && chdir(directory.c_str()) != 0)
			_exit(127);
		if (prepare && !prepare())
			_exit(127);
		std::vector<char*> pointers;
		for (const auto& argument : argv)
			pointers.push_back(const_cast<char*>(argument.c_str()));
		pointers.push_back(nullptr);
		execvp(program.c_str(), pointers.data());
		_exit(127);
	});
}

RunResult runVelotabWithFileSizeLimit(const std::vector<std::string>& arguments,
                                      const std::filesystem::path& directory,
                                      std::uint64_t fileSizeLimit)
{
	return runProgram(VELOTAB_EXECUTABLE, toolArguments(arguments), directory, [fileSizeLimit] {
		// SIGXFSZ at its default, as a shell's ulimit -f leaves it: the
		// tool itself must keep a write past the limit from ending it.
		signal(SIGXFSZ, SIG_DFL);
		struct rlimit limit;
		if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
			return false;
		limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
		return setrlimit(RLIMIT_FSIZE, &limit) == 0;
	});
}

namespace {

// The build tree may lie where another user cannot reach it: in a checkout
// only its owner may enter, such as root's home or a directory made by
// mktemp -d.  So the tool that user runs is a copy in a directory of its own
// that everyone may enter, removed again after the run.
class ToolCopy {
public:
	ToolCopy(const ToolCopy&) = delete;
	ToolCopy& operator=(const ToolCopy&) = delete;

	// A copy under `parent`; empty() tells whether that failed.
	explicit ToolCopy(const std::filesystem::path& parent)
	{
		std::string pattern = (parent / "velotab-as-user-XXXXXX").string();
		if (mkdtemp(pattern.data()) == nullptr)
			return;
		directory_ = pattern;
		namespace fs = std::filesystem;
		constexpr fs::perms everyoneReadsAndRuns = fs::perms::owner_all | fs::perms::group_read |
		                                           fs::perms::group_exec | fs::perms::others_read |
		                                           fs::perms::others_exec;
		std::error_code error;
		fs::permissions(directory_, everyoneReadsAndRuns, error);
		if (!error)
			fs::copy_file(VELOTAB_EXECUTABLE, directory_ / "velotab", error);
		if (!error)
			fs::permissions(directory_ / "velotab", everyoneReadsAndRuns, error);
		if (!error)
			program_ = directory_ / "velotab";
	}

	~ToolCopy()
	{
		std::error_code ignored;
		if (!directory_.empty())
			std::filesystem::remove_all(directory_, ignored);
	}

	bool empty() const { return program_.empty(); }
	const std::filesystem::path& program() const { return program_; }

private:
	std::filesystem::path directory_;
	std::filesystem::path program_;
};

std::function<bool()> becomeUser(unsigned user, unsigned group)
{
	return [user, group] {
		return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(group)) == 0 &&
		       setuid(static_cast<uid_t>(user)) == 0;
	};
}

// Whether the user can run the copy: run without arguments, the tool prints
// its banner and usage text and ends with status 1.  This finds out what the
// permission bits alone do not tell, such as a file system mounted noexec.
bool userRuns(const ToolCopy& copy, unsigned user, unsigned group)
{
	const RunResult probe = runProgram(copy.program().string(), {"velotab"},
	                                   copy.program().parent_path(), becomeUser(user, group));
	return probe.status == 1 && probe.output.rfind(bannerLine(), 0) == 0;
}

void skipTest(const std::string& reason)
{
	GTEST_SKIP() << reason;
}

} // namespace

RunResult runVelotabAsUser(const std::vector<std::string>& arguments,
                           const std::filesystem::path& directory, unsigned user, unsigned group)
{
	std::error_code ignored;
	const std::filesystem::path parents[] = {std::filesystem::temp_directory_path(ignored), "/tmp",
	                                         "/var/tmp", "/dev/shm"};
	for (const auto& parent : parents) {
		if (parent.empty())
			continue;
		const ToolCopy copy(parent);
		if (!copy.empty() && userRuns(copy, user, group))
			return runProgram(copy.program().string(), toolArguments(arguments), directory,
			                  becomeUser(user, group));
	}
	skipTest("user " + std::to_string(user) + " cannot run a copy of the tool in any of " +
	         testing::PrintToString(std::vector<std::filesystem::path>(std::begin(parents),
	                                                                   std::end(parents))));
	return {};
}

Started startVelotab(const std::vector<std::string>& arguments, const std::filesystem::path& directory)
{
	Started started;
	int pipeEnds[2];
	if (pipe(pipeEnds) != 0)
		return started;
	std::vector<std::string> argv = toolArguments(arguments);
	std::vector<char*> pointers;
	for (std::string& argument : argv)
		pointers.push_back(argument.data());
	pointers.push_back(nullptr);
	const pid_t child = fork();
	if (child == 0) {
		dup2(pipeEnds[1], STDOUT_FILENO);
		close(pipeEnds[0]);
		close(pipeEnds[1]);
		if (chdir(directory.c_str()) == 0)
			execv(VELOTAB_EXECUTABLE, pointers.data());
		_exit(127);
	}
	close(pipeEnds[1]);
	started.process = child;
	started.output = pipeEnds[0];
	return started;
}

RunResult finished(const Started& started)
{
	RunResult result;
	char buffer[512];
	ssize_t got;
	const auto output = static_cast<int>(started.output);
	while ((got = read(output, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
		if (got > 0)
			result.output.append(buffer, static_cast<std::size_t>(got));
	close(output);
	int status = 0;
	while (started.process > 0 && waitpid(static_cast<pid_t>(started.process), &status, 0) < 0 &&
	       errno == EINTR) {
	}
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		result.signal = WTERMSIG(status);
	return result;
}

// WNOWAIT leaves the status for finished().
bool hasEnded(const Started& started)
{
	siginfo_t info{};
	return waitid(P_PID, static_cast<id_t>(started.process), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid != 0;
}

void killNow(const Started& started)
{
	static_assert(KilledSignal == SIGKILL);
	kill(static_cast<pid_t>(started.process), SIGKILL);
}

} // namespace testing_support
