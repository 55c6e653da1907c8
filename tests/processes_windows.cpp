// The test support's processes and scratch directories on Windows: the
// built tool started with CreateProcessW, its standard output caught
// through a pipe; and the file attributes and sharing that Windows has of
// its own.  Windows has no fork, no file-size limit and no users to
// become; the tests that need them skip there, saying why.
// tests/processes_posix.cpp is the POSIX side.
#include "tests/test_support.h"

#include <cstdlib>
#include <random>

#include <windows.h>

#include <gtest/gtest.h>

namespace testing_support {

std::wstring wide(const std::string& text)
{
	if (text.empty())
		return {};
	const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
	std::wstring result(static_cast<std::size_t>(length), L'\0');
	MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
	return result;
}

namespace {

// One argument as the C runtime's parser of a command line reads it back:
// in quotes, a quote escaped by a backslash, and the backslashes before a
// quote (or before the closing one) doubled.
void appendQuoted(std::wstring& line, const std::wstring& argument)
{
	line += L'"';
	std::size_t backslashes = 0;
	for (const wchar_t c : argument) {
		if (c == L'\\') {
			backslashes++;
			continue;
		}
		line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
		backslashes = 0;
		line += c;
	}
	line.append(2 * backslashes, L'\\');
	line += L'"';
}

} // namespace

std::filesystem::path scratchDirectory()
{
	static std::mt19937 random{std::random_device{}()};
	for (int attempt = 0; attempt < 100; attempt++) {
		const std::filesystem::path path = std::filesystem::temp_directory_path() /
		                                   ("velotab-test-" + std::to_string(GetCurrentProcessId()) + "-" +
		                                    std::to_string(random()));
		std::error_code error;
		if (!std::filesystem::create_directory(path, error) || error)
			continue;
		removeAtExit(path);
		return path;
	}
	ADD_FAILURE() << "no scratch directory could be made";
	return {};
}

RunResult runInChild(const std::function<void()>&)
{
	ADD_FAILURE() << "runInChild needs fork, which Windows lacks";
	return {};
}

namespace {

// Starts the program with its standard output into a pipe; the process
// handle and the pipe's read end are what finished() waits on and reads.
Started startProgram(const std::string& program, const std::vector<std::string>& argv,
                     const std::filesystem::path& directory)
{
	Started started;
	std::wstring line;
	for (const std::string& argument : argv) {
		if (!line.empty())
			line += L' ';
		appendQuoted(line, wide(argument));
	}
	SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
	HANDLE readEnd = nullptr;
	HANDLE writeEnd = nullptr;
	if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
		ADD_FAILURE() << "CreatePipe: " << GetLastError();
		return started;
	}
	SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
	STARTUPINFOW startup{};
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	startup.hStdOutput = writeEnd;
	startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	PROCESS_INFORMATION process{};
	const std::wstring programPath = wide(program);
	const std::wstring directoryPath = directory.wstring();
	// Under Wine, with many processes starting at once, a start now and
	// then fails with ERROR_INTERNAL_ERROR (1359), and once, under load,
	// failed with ERROR_BAD_EXE_FORMAT (193) for the very program that
	// started a moment before and after: Wine's loader reading the image
	// while the system was busy, not a program that is no Windows program
	// (each test starts that program many times, so a real fault of the
	// image still fails every try).  Both work when tried again a moment
	// later; the tests are about the tool, not about the start of a
	// process.
	BOOL created = FALSE;
	DWORD error = 0;
	for (int attempt = 0; attempt < 5 && !created; attempt++) {
		if (attempt > 0)
			Sleep(50 * static_cast<DWORD>(attempt));
		created = CreateProcessW(programPath.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
		                         directoryPath.empty() ? nullptr : directoryPath.c_str(), &startup, &process);
		error = created ? 0 : GetLastError();
		if (!created && error != ERROR_INTERNAL_ERROR && error != ERROR_BAD_EXE_FORMAT)
			break;
	}
	CloseHandle(writeEnd);
	if (!created) {
		ADD_FAILURE() << "CreateProcessW " << program << ": " << error;
		CloseHandle(readEnd);
		return started;
	}
	CloseHandle(process.hThread);
	started.process = reinterpret_cast<std::intptr_t>(process.hProcess);
	started.output = reinterpret_cast<std::intptr_t>(readEnd);
	return started;
}

} // namespace

// The exit status that killNow gives a process, which nothing else gives.
constexpr DWORD KilledStatus = 0xDEAD0009;

RunResult finished(const Started& started)
{
	RunResult result;
	if (started.process == -1)
		return result;
	const auto output = reinterpret_cast<HANDLE>(started.output);
	const auto process = reinterpret_cast<HANDLE>(started.process);
	char buffer[4096];
	DWORD got = 0;
	while (ReadFile(output, buffer, sizeof buffer, &got, nullptr) && got > 0)
		result.output.append(buffer, got);
	CloseHandle(output);
	WaitForSingleObject(process, INFINITE);
	DWORD status = 0;
	GetExitCodeProcess(process, &status);
	if (status == KilledStatus)
		result.signal = KilledSignal;
	else
		result.status = static_cast<int>(status);
	CloseHandle(process);
	return result;
}

bool hasEnded(const Started& started)
{
	return WaitForSingleObject(reinterpret_cast<HANDLE>(started.process), 0) == WAIT_OBJECT_0;
}

void killNow(const Started& started)
{
	TerminateProcess(reinterpret_cast<HANDLE>(started.process), KilledStatus);
}

// `prepare` runs in a POSIX child before the exec; Windows has no such
// moment, and the tests that need one skip there.
RunResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                     const std::filesystem::path& directory, const std::function<bool()>& prepare)
{
	if (prepare) {
		ADD_FAILURE() << "runProgram cannot prepare a child on Windows";
		return {};
	}
	return finished(startProgram(program, argv, directory));
}

Started startVelotab(const std::vector<std::string>& arguments, const std::filesystem::path& directory)
{
	return startProgram(VELOTAB_EXECUTABLE, toolArguments(arguments), directory);
}

RunResult runVelotabWithFileSizeLimit(const std::vector<std::string>&, const std::filesystem::path&,
                                      std::uint64_t)
{
	ADD_FAILURE() << "Windows has no file-size limit";
	return {};
}

RunResult runVelotabAsUser(const std::vector<std::string>&, const std::filesystem::path&, unsigned,
                           unsigned)
{
	[] { GTEST_SKIP() << "Windows has no user to become"; }();
	return {};
}

void setHidden(const std::filesystem::path& path)
{
	const DWORD attributes = GetFileAttributesW(path.c_str());
	if (attributes == INVALID_FILE_ATTRIBUTES || !SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN))
		ADD_FAILURE() << "cannot hide " << path;
}

bool isHidden(const std::filesystem::path& path)
{
	const DWORD attributes = GetFileAttributesW(path.c_str());
	return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

std::uint32_t attributesOf(const std::filesystem::path& path)
{
	const DWORD attributes = GetFileAttributesW(path.c_str());
	return attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
}

void setAttributes(const std::filesystem::path& path, std::uint32_t attributes)
{
	if (!SetFileAttributesW(path.c_str(), attributes))
		ADD_FAILURE() << "cannot set the attributes of " << path << ": " << GetLastError();
}

std::uint64_t creationTimeOf(const std::filesystem::path& path)
{
	WIN32_FILE_ATTRIBUTE_DATA data{};
	if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
		return 0;
	return (std::uint64_t{data.ftCreationTime.dwHighDateTime} << 32) | data.ftCreationTime.dwLowDateTime;
}

void setCreationTime(const std::filesystem::path& path, std::uint64_t ticks)
{
	const HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
	                                  OPEN_EXISTING, 0, nullptr);
	FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
	if (handle == INVALID_HANDLE_VALUE || !SetFileTime(handle, &time, nullptr, nullptr))
		ADD_FAILURE() << "cannot set the creation time of " << path << ": " << GetLastError();
	if (handle != INVALID_HANDLE_VALUE)
		CloseHandle(handle);
}

bool compress(const std::filesystem::path& path)
{
	const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
	                                  OPEN_EXISTING, 0, nullptr);
	if (handle == INVALID_HANDLE_VALUE)
		return false;
	USHORT format = COMPRESSION_FORMAT_DEFAULT;
	DWORD returned = 0;
	const bool done = DeviceIoControl(handle, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
	                                  nullptr) != 0;
	CloseHandle(handle);
	return done;
}

bool underWine()
{
	const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
	return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::intptr_t holdWithoutSharingDelete(const std::filesystem::path& path)
{
	const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
	                                  OPEN_EXISTING, 0, nullptr);
	if (handle == INVALID_HANDLE_VALUE)
		ADD_FAILURE() << "cannot open " << path << ": " << GetLastError();
	return reinterpret_cast<std::intptr_t>(handle);
}

void closeHeld(std::intptr_t handle)
{
	CloseHandle(reinterpret_cast<HANDLE>(handle));
}

} // namespace testing_support
