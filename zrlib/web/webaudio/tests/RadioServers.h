// The servers of the web tests on free loopback ports: the python3 radio server (radio_peer.py) and
// icecast2 fed by ezstream. Both start again on another port when theirs was taken meanwhile.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/web/httpclient/tests/PeerProcess.h"

namespace radiotest {

// Asks f until it says yes, at most ms; false when it never did.
inline bool Poll(const std::function<bool()>& f, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    usleep(20000);  // the servers are still starting: look again shortly
  }
  return false;
}

inline int Sh(const std::string& command) {
  int st = system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Whether the server at the loopback port answers as `server` (a prefix of its Server field).
inline bool Answers(int port, const std::string& server) {
  return Sh("curl -s -m 1 -D - -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/ | grep -qi '^Server: " +
            server + "'") == 0;
}

// One attempt at having the radio server answer on *port: starts it on a new free port
// when it is not running or another server took its port meanwhile. Call until it returns true.
inline bool RadioPeerUp(peertest::Child& peer, int* port, const std::string& script, const std::string& extra) {
  if (peer.Pid > 0 && waitpid(peer.Pid, nullptr, WNOHANG) == 0) {
    if (Answers(*port, "BaseHTTP")) return true;
    if (!peertest::Listening(*port)) return false;  // still starting
    peer.Stop();  // someone else answers on its port
  }
  peer.Pid = -1;
  *port = zrtest::FreeLoopbackPort();
  std::vector<std::string> args{"python3", script, std::to_string(*port)};
  if (!extra.empty()) args.push_back(extra);
  peer.Start(args);
  return false;
}

// Whether a server takes connections on the loopback port. With nobody listening, a connect from
// an ephemeral port equal to the target succeeds onto the socket itself: that is no server.
inline bool Serving(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  sockaddr_in local{};
  socklen_t n = sizeof local;
  if (ok && getsockname(s, reinterpret_cast<sockaddr*>(&local), &n) == 0 && local.sin_port == a.sin_port) ok = false;
  close(s);
  return ok;
}

// icecast2 on a free port with ezstream feeding a 440 Hz MP3 tone to /tone.mp3 in a loop.
struct IcecastTone {
  std::string Dir;
  int Port = 0;
  peertest::Child Icecast{SIGKILL}, Feed{SIGKILL};
  std::string Mount() const { return "http://127.0.0.1:" + std::to_string(Port) + "/tone.mp3"; }
  // The end of icecast2's own log (sources logging in and going, listeners coming and going or
  // dropped), for the message of a test whose stream did not play.
  std::string ErrorLog() const {
    std::ifstream in(Dir + "/error.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  void Start() {
    // icecast2 drops root for nobody, who must reach its folder.
    char made[] = "/tmp/icecast-netsource-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    Dir = made;
    ASSERT_EQ(0, Sh("chmod 777 " + Dir + " && ffmpeg -nostdin -v error -y -f lavfi -i "
                    "sine=frequency=440:duration=20:sample_rate=44100 -ac 2 -c:a libmp3lame -b:a 128k " + Dir +
                    "/tone.mp3"));
    // The port was free when picked, but another process may take it first: then icecast2 ends, or
    // another server answers there. Either way icecast2 starts again on another port, until its
    // mount answers (ezstream gives up when icecast is not ready for sources yet, so it is started
    // again too).
    ASSERT_TRUE(Poll(
        [&] {
          bool ended = Icecast.Pid > 0 && waitpid(Icecast.Pid, nullptr, WNOHANG) == Icecast.Pid;
          if (ended) Icecast.Pid = -1;
          if (Icecast.Pid > 0 && Serving(Port) && !radiotest::Answers(Port, "Icecast")) Icecast.Stop();
          if (Icecast.Pid <= 0) {
            Feed.Stop();
            StartIcecast();
            return false;
          }
          if (!radiotest::Answers(Port, "Icecast")) return false;
          if (Feed.Pid <= 0 || waitpid(Feed.Pid, nullptr, WNOHANG) == Feed.Pid) {
            Feed.Pid = -1;
            Feed.Start({"ezstream", "-q", "-c", Dir + "/ezstream.xml"});
          }
          return Sh("curl -s -m 1 -D - -o /dev/null " + Mount() + " | grep -q icy-br") == 0;
        },
        strmtest::kWaitMs * 2));
  }
  void StartIcecast() {
    Port = zrtest::FreeLoopbackPort();
    std::ofstream(Dir + "/icecast.xml")
        << "<icecast><limits><sources>2</sources></limits><authentication>"
        << "<source-password>source-pw</source-password><admin-user>admin</admin-user>"
        << "<admin-password>admin-pw</admin-password></authentication><hostname>127.0.0.1</hostname>"
        << "<listen-socket><port>" << Port << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
        << "<paths><basedir>" << Dir << "</basedir><logdir>" << Dir << "</logdir>"
        << "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
        << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
        << "</logging><security><chroot>0</chroot>"
        << (geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "")
        << "</security></icecast>";
    std::ofstream(Dir + "/ezstream.xml")
        << "<ezstream><servers><server><hostname>127.0.0.1</hostname><port>" << Port << "</port>"
        << "<password>source-pw</password></server></servers><streams><stream><mountpoint>/tone.mp3</mountpoint>"
        << "<format>MP3</format><stream_bitrate>128</stream_bitrate><stream_samplerate>44100</stream_samplerate>"
        << "<stream_channels>2</stream_channels></stream></streams><intakes><intake><filename>" << Dir
        << "/tone.mp3</filename><stream_once>no</stream_once></intake></intakes></ezstream>";
    Sh("chmod 600 " + Dir + "/ezstream.xml");
    Icecast.Start({"icecast2", "-c", Dir + "/icecast.xml"});
  }
  ~IcecastTone() {
    Feed.Stop();
    Icecast.Stop();
    if (!Dir.empty()) Sh("rm -rf " + Dir);
  }
};

}  // namespace radiotest
