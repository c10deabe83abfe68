// Messages captured from real peers on loopback (python's http.server answering, curl sending)
// parse, copy with the builder and come out as the same wire text.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "zrlib/web/http/tests/HttpTestUtil.h"
#include "zrlib/web/http/HttpBuilder.h"

namespace fs = std::filesystem;

namespace {

// A child process with its stdout on a pipe; killed and reaped on destruction.
struct Child {
  // -1 means nothing to reap or close, which is also the state when pipe fails. Copying is
  // disabled because two owners would both signal the process and close the descriptor.
  pid_t pid = -1;
  int out = -1;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Connects the child's stdout to a pipe and, when stdinFd is given, its stdin to that
  // descriptor. The caller keeps ownership of stdinFd and may close its own copy afterwards.
  Child(std::vector<std::string> argv, int stdinFd = -1) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      if (stdinFd >= 0) dup2(stdinFd, 0);
      close(fds[0]);
      // execvp wants writable strings and a closing null pointer. argv was passed by value, so its
      // strings stay in place until the program is replaced.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when execvp fails. _exit skips the exit handlers and stream buffers inherited
      // from the test process, which exit would run a second time.
      _exit(127);
    }
    // While the parent held the write end open, reading would not see the end of output after the
    // child exits.
    close(fds[1]);
    out = fds[0];
  }
  // Reads single bytes so that nothing after the line break is taken from the pipe. At the end of
  // output or on an error it returns what it has, possibly an empty string.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Returns the raw waitpid status, or 0 when there is no child left. Clearing pid keeps the
  // destructor from signalling a process that was already reaped.
  int Wait() {
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Child() {
    if (pid > 0) {
      // The HTTP server loops forever, so it has to be told to stop before waiting, or waitpid
      // would block.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Stops when the peer closes or a read fails, so it suits only connections that the other side
// ends after its answer.
std::string ReadAll(int fd) {
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  return all;
}

// Parses the capture in the given mode and copies every message handed out into one built text.
std::string ParseAndCopy(const std::string& wire, uint32_t options, bool endOfInput) {
  // Cutting at a third and at half of the capture makes the parser carry state across inputs here
  // too.
  ParseRun r = ParseIn(wire, options, {wire.size() / 3, wire.size() / 2}, endOfInput);
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  // Sized from the last message, or 1280 bytes when there is none; the Overflow check below shows
  // whether that was enough.
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(r.Last() ? HttpMsgSizeHint(r.Last()) : 1280), 0);
  for (auto& e : r.Events) {
    // A message without a parser description, or an event without a message, counts as result 0.
    EXPECT_EQ(0, e.Mess && DescOf(e.Mess) ? DescOf(e.Mess)->Result : 0);
    if (e.Mess) CopyHandedOut(&b, e);
  }
  EXPECT_EQ(0u, b.Overflow);
  KerMess* m = HttpMsgBuilderFinish(&b);
  std::string text = TextOf(m);
  KerMessRelease(m);
  return text;
}

// Header names are written as the header table spells them.
std::string LowerHead(std::string text) {
  // Lowers names and values up to the first blank line and leaves the body as it is, so body bytes
  // are still compared exactly. The text must contain that blank line. The unsigned char parameter
  // matters because tolower is undefined for negative values.
  size_t end = text.find("\r\n\r\n");
  std::transform(text.begin(), text.begin() + long(end), text.begin(), [](unsigned char c) { return char(tolower(c)); });
  return text;
}

class HttpRoundTrip : public ::testing::Test {
 protected:
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("http_rt_" + std::to_string(getpid()));
  void SetUp() override {
    fs::create_directories(dir);
    std::ofstream(dir / "small.txt") << "hello from a file\n";
    std::string big(100u << 20, '\0');
    // i * 7 alone repeats every 256 bytes. The second term adds one per 8192 bytes, so byte 0 is 0
    // but byte 8192 is 1, and a block that is lost or swapped with its neighbour changes the
    // content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 13));
    std::ofstream(dir / "big.bin", std::ios::binary) << big;
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(HttpRoundTrip, ResponsesOfPythonHttpServer) {
  const char* script =
      "import functools,http.server,sys\n"
      "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
      "h.log_message=lambda *a: None\n"
      "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
      "print(s.server_address[1],flush=True)\n"
      "s.serve_forever()\n";
  Child server({"python3", "-c", script, dir.string()});
  // The script binds to port 0 and prints the port it was given. Waiting for that line also means
  // that the server is listening before the first Connect; if python fails to start, the empty
  // line becomes 0 and the assertion stops the test.
  int port = std::atoi(server.ReadLine().c_str());
  ASSERT_GT(port, 0);
  for (const char* path : {"/small.txt", "/big.bin", "/missing"}) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    // Connection: close asks the server to end the connection, which ReadAll needs in order to
    // return.
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(ssize_t(req.size()), write(fd, req.data(), req.size()));
    std::string wire = ReadAll(fd);
    close(fd);
    ASSERT_NE(std::string::npos, wire.find("\r\n\r\n")) << path;
    // End of input is signalled because a response without a length is complete only when the
    // connection closes.
    std::string copy = ParseAndCopy(wire, HTTP_PARSER_OPT_CHUNK_FIELDS, true);
    // A Content-Type keeps its media type and boundary only: other parameters are not copied.
    size_t charset = wire.find(";charset=utf-8");
    // 14 is the length of ";charset=utf-8". It is removed from the capture, not added to the copy.
    if (charset != std::string::npos) wire.erase(charset, 14);
    EXPECT_EQ(wire.size(), copy.size()) << path;
    // EXPECT_TRUE on the comparison keeps a failure from printing the 100 MiB body; the first 400
    // bytes of each side are shown instead.
    EXPECT_TRUE(LowerHead(wire) == LowerHead(copy)) << path << "\n" << wire.substr(0, 400) << "\n" << copy.substr(0, 400);
  }
}

// A one-shot server: reads one request with the parser and answers 200.
std::string CaptureRequest(int listener) {
  int fd = accept(listener, nullptr, nullptr);
  std::string wire;
  HttpMsgParser p{};
  HttpMsgParserInit(&p, 0, KER_TRACE_ID_NONE);
  char buf[65536];
  bool done = false;
  while (!done) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // The offset is taken before appending and the pointer formed afterwards, since append may
    // move the buffer. Each input is pulled until empty before the next append can move it again.
    size_t at = wire.size();
    wire.append(buf, size_t(n));
    HttpMsgParserInput(&p, wire.data() + at, uint32_t(n));
    KerMess* m;
    while (int32_t ev = HttpMsgParserPull(&p, &m, nullptr)) {
      if (m) KerMessRelease(m);
      // Only a complete message ends the loop, as the request may arrive in several reads. If the
      // peer closes early, the bytes read so far are returned.
      if (ev == HTTP_PARSER_EV_MESSAGE) done = true;
    }
  }
  HttpMsgParserClear(&p);
  // The answer goes out only after the whole request was read. sizeof counts the closing zero
  // byte, which must not be sent.
  const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!write(fd, answer, sizeof answer - 1);
  close(fd);
  return wire;
}

TEST_F(HttpRoundTrip, ChunkedAndMultipartRequestsOfCurl) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one; getsockname then fills in the number
  // for the URL.
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // Listening before curl starts lets its connection wait in the queue until CaptureRequest
  // accepts it.
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/up";
  {
    // Upload from a pipe: curl sends a chunked body.
    int in = open((dir / "small.txt").c_str(), O_RDONLY);
    // "-T -" uploads from stdin, whose length curl does not know in advance. The empty Expect
    // header stops curl from waiting for an interim 100 response, which CaptureRequest does not
    // send.
    Child curl({"curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-T", "-", url}, in);
    close(in);
    // Has to come before Wait: curl finishes only after it gets its answer, so waiting first would
    // block both sides.
    std::string wire = CaptureRequest(listener);
    curl.Wait();
    ASSERT_NE(std::string::npos, wire.find("chunked"));
    // One field per chunk keeps the chunk borders, so the copy can repeat the same chunk sizes.
    // The last chunk ends the message, so no end of input is needed.
    std::string copy = ParseAndCopy(wire, HTTP_PARSER_OPT_CHUNK_FIELDS, false);
    EXPECT_TRUE(LowerHead(wire) == LowerHead(copy)) << wire << "\n----\n" << copy;
  }
  {
    Child curl({"curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-F", "name=value", "-F",
                "file=@" + (dir / "small.txt").string(), url});
    std::string wire = CaptureRequest(listener);
    curl.Wait();
    ASSERT_NE(std::string::npos, wire.find("multipart/form-data"));
    // Streaming hands out the head and each part; the copy writes them back part by part. The
    // Content-Type line is written from its fields (quoted boundary), so the rest is compared.
    std::string copy = ParseAndCopy(wire, HTTP_PARSER_OPT_STREAMING, false);
    size_t wireBody = wire.find("\r\n\r\n"), copyBody = copy.find("\r\n\r\n");
    EXPECT_EQ(wire.substr(wireBody), copy.substr(copyBody)) << wire << "\n----\n" << copy;
    // Makes up for the head left out of the text comparison: both texts are parsed again, and
    // their fields and events must agree even where the Content-Type line is written differently.
    EXPECT_EQ(Describe(ParseIn(wire, HTTP_PARSER_OPT_STREAMING)), Describe(ParseIn(copy, HTTP_PARSER_OPT_STREAMING)));
  }
  close(listener);
}

}  // namespace
