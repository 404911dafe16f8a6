// Termios serial port: every system call is checked here and reported as an RCode.
#include "twine/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace TWN {
namespace {

struct SpeedEntry {
  BaudRate rate;
  speed_t speed;
};

// Pairs each rate with its termios constant, as a speed_t value need not equal the rate in bits
// per second. A BaudRate enumerator without a row here is refused by setBaudRate.
constexpr SpeedEntry kSpeeds[] = {
    {BAUD_50, B50},         {BAUD_75, B75},       {BAUD_110, B110},     {BAUD_134, B134},
    {BAUD_150, B150},       {BAUD_200, B200},     {BAUD_300, B300},     {BAUD_600, B600},
    {BAUD_1200, B1200},     {BAUD_2400, B2400},   {BAUD_4800, B4800},   {BAUD_9600, B9600},
    {BAUD_19200, B19200},   {BAUD_38400, B38400}, {BAUD_57600, B57600}, {BAUD_115200, B115200},
    {BAUD_230400, B230400},
};

bool speedOf(BaudRate rate, speed_t& speed) {
  for (const auto& e : kSpeeds) {
    if (e.rate == rate) {
      speed = e.speed;
      return true;
    }
  }
  return false;
}

bool rateOf(speed_t speed, BaudRate& rate) {
  for (const auto& e : kSpeeds) {
    if (e.speed == speed) {
      rate = e.rate;
      return true;
    }
  }
  return false;
}

// The thin wrappers through which every termios call passes.
RCode readAttributes(int fd, termios& attrs) {
  return ::tcgetattr(fd, &attrs) == 0 ? RC_SUCCESS : RC_SYSTEM_ERROR;
}

RCode applyAttributes(int fd, const termios& attrs) {
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &attrs);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? RC_SUCCESS : RC_SYSTEM_ERROR;
}

RCode discard(int fd, int queue) {
  return ::tcflush(fd, queue) == 0 ? RC_SUCCESS : RC_SYSTEM_ERROR;
}

// Reads the attributes, lets `change` edit them (it may refuse with a code) and applies them.
template <typename Change>
RCode modify(int fd, Change change) {
  if (fd < 0) return RC_NOT_OPEN;
  termios attrs{};
  RCode rc = readAttributes(fd, attrs);
  if (rc != RC_SUCCESS) return rc;
  // Starting from the current attributes keeps what the other setters established; a refusal
  // leaves the device untouched.
  rc = change(attrs);
  if (rc != RC_SUCCESS) return rc;
  return applyAttributes(fd, attrs);
}

void setFlag(tcflag_t& flags, tcflag_t bits, bool on) {
  if (on) {
    flags |= bits;
  } else {
    flags &= ~bits;
  }
}

}  // namespace

SerialPort::SerialPort() = default;

// The mode reset comes before the single settings because it clears all input and local flags: run
// later, it would erase ISTRIP, IXON and the parity input flags. It also turns ICANON off, which
// setVMin and setVTime require.
SerialPort::SerialPort(const std::string& path, const std::ios_base::openmode& mode, const BaudRate& baud,
                       const CharSize& charSize, const FlowCtrl& flow, const Parity& parity,
                       const StopBits& stopBits, const unsigned char& vmin, const unsigned char& vtime) {
  if (open(path, mode) != RC_SUCCESS) return;
  if (setDefaultPortModes() != RC_SUCCESS) return;
  if (setBaudRate(baud) != RC_SUCCESS) return;
  if (setCharSize(charSize) != RC_SUCCESS) return;
  if (setFlowCtrl(flow) != RC_SUCCESS) return;
  if (setParity(parity) != RC_SUCCESS) return;
  if (setStopBits(stopBits) != RC_SUCCESS) return;
  if (setVMin(vmin) != RC_SUCCESS) return;
  setVTime(vtime);
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) close();
}

// The port's operations report through here, so lastCode and the optional out parameter agree.
RCode SerialPort::finish(RCode code, RCode* out) {
  code_ = code;
  if (out != nullptr) *out = code;
  return code;
}

RCode SerialPort::open(const std::string& path, const std::ios_base::openmode& mode) {
  code_ = RC_SUCCESS;
  if (fd_ >= 0) return finish(RC_ALREADY_OPEN);
  int access;
  // The mode must match exactly: in | out | binary, for instance, fits none of the three branches
  // and gives RC_INVALID.
  if (mode == (std::ios_base::in | std::ios_base::out)) {
    access = O_RDWR;
  } else if (mode == std::ios_base::in) {
    access = O_RDONLY;
  } else if (mode == std::ios_base::out) {
    access = O_WRONLY;
  } else {
    return finish(RC_INVALID);
  }
  // Close-on-exec: the programs start shell scripts, which must not inherit the line.
  int fd;
  do {
    fd = ::open(path.c_str(), access | O_NOCTTY | O_SYNC | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return finish(RC_OPEN_FAILED);
  int rc;
  do {
    // Claims the terminal so that further opens by ordinary processes fail. If the claim is
    // refused, the descriptor is closed and fd_ stays unset, so the port still counts as closed.
    rc = ::ioctl(fd, TIOCEXCL);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return finish(RC_OPEN_FAILED);
  }
  fd_ = fd;
  return finish(RC_SUCCESS);
}

RCode SerialPort::close() {
  code_ = RC_SUCCESS;
  if (fd_ < 0) return finish(RC_NOT_OPEN);
  if (::close(fd_) != 0) return finish(RC_INVALID);
  fd_ = -1;
  return finish(RC_SUCCESS);
}

// Sets the last code to RC_SUCCESS whether or not the port is open, so lastCode has to be called
// first if an earlier result is still needed.
bool SerialPort::isOpen(RCode* code) {
  finish(RC_SUCCESS, code);
  return fd_ >= 0;
}

// Ends when the buffer is full, the line falls quiet after some data, the time limit passes with
// nothing received, or a system error occurs; after an error the bytes already stored are still
// counted. The limit and the quiet test both depend on ::read returning 0 on an idle line, which
// takes a VMIN of 0.
unsigned SerialPort::read(char* buffer, unsigned size, unsigned timeLimitMs, RCode* code) {
  code_ = RC_SUCCESS;
  if (fd_ < 0) {
    finish(RC_NOT_OPEN, code);
    return 0;
  }
  if (size == 0) {
    finish(RC_SUCCESS, code);
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  unsigned received = 0;
  unsigned emptyReads = 0;
  RCode rc = RC_SUCCESS;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer + received, size - received);
    if (n > 0) {
      received += static_cast<unsigned>(n);
      if (received == size) break;
      emptyReads = 0;
    } else if (n == 0 && received > 0) {
      // Data has flowed: the reply ends once the line stays quiet for three empty reads.
      if (++emptyReads > 2) break;
      // The first two empty reads pause, 833 microseconds each at 9600 baud; the third ends the
      // reply with RC_SUCCESS and a short count.
      std::this_thread::sleep_for(std::chrono::microseconds(pauseUs_));
    } else if (n == 0) {
      // Zero means no limit: empty reads are repeated until data or an error comes.
      if (timeLimitMs == 0) continue;
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // Whole milliseconds are compared, so a limit of 100 expires from 101 on. Once data has
      // arrived, the quiet test above replaces this one.
      if (elapsed.count() > static_cast<long long>(timeLimitMs)) {
        finish(RC_TIMEOUT, code);
        return 0;
      }
    } else if (errno != EINTR && errno != EAGAIN) {
      rc = RC_SYSTEM_ERROR;
      break;
    }
  }
  finish(rc, code);
  return received;
}

unsigned SerialPort::write(const char* buffer, unsigned length, RCode* code) {
  code_ = RC_SUCCESS;
  if (fd_ < 0) {
    finish(RC_NOT_OPEN, code);
    return 0;
  }
  unsigned written = 0;
  // Short writes resume where they stopped and interrupted calls are retried, so success means the
  // system accepted all `length` bytes; after an error the result tells how many went before it.
  while (written < length) {
    const ssize_t n = ::write(fd_, buffer + written, length - written);
    if (n > 0) {
      written += static_cast<unsigned>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      finish(RC_SYSTEM_ERROR, code);
      return written;
    }
  }
  finish(RC_SUCCESS, code);
  return length;
}

RCode SerialPort::flush(DirectionIndicator which) {
  code_ = RC_SUCCESS;
  if (fd_ < 0) return finish(RC_NOT_OPEN);
  if ((which & DIR_INPUT) != 0 && discard(fd_, TCIFLUSH) != RC_SUCCESS) return finish(RC_SYSTEM_ERROR);
  if ((which & DIR_OUTPUT) != 0 && discard(fd_, TCOFLUSH) != RC_SUCCESS) return finish(RC_SYSTEM_ERROR);
  return finish(RC_SUCCESS);
}

// Raw mode: no line editing, echo, signal characters or translation. c_cflag is only added to, so
// character size, parity and speed keep their present values.
RCode SerialPort::setDefaultPortModes() {
  code_ = RC_SUCCESS;
  return finish(modify(fd_, [](termios& t) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_line = 0;
    t.c_cflag |= CREAD | CLOCAL;
    return RC_SUCCESS;
  }));
}

RCode SerialPort::setBaudRate(const BaudRate& baud) {
  code_ = RC_SUCCESS;
  pauseUs_ = 1;
  speed_t speed;
  if (!speedOf(baud, speed)) return finish(RC_INVALID);
  const RCode rc = modify(fd_, [speed](termios& t) {
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return RC_SYSTEM_ERROR;
    return RC_SUCCESS;
  });
  // Eight bits at the new rate, in whole microseconds: 8000000 / 9600 gives 833, 8000000 / 230400
  // gives 34. The table lookup has already refused a rate of zero, so the division is defined.
  if (rc == RC_SUCCESS) pauseUs_ = 8000000u / static_cast<unsigned>(baud);
  return finish(rc);
}

RCode SerialPort::setCharSize(const CharSize& size) {
  code_ = RC_SUCCESS;
  tcflag_t bits;
  switch (size) {
    case CHAR_SIZE_5:
      bits = CS5;
      break;
    case CHAR_SIZE_6:
      bits = CS6;
      break;
    case CHAR_SIZE_7:
      bits = CS7;
      break;
    case CHAR_SIZE_8:
      bits = CS8;
      break;
    default:
      return finish(RC_INVALID);
  }
  return finish(modify(fd_, [bits, size](termios& t) {
    // The size is a field of several bits, so it is cleared first: going from CS8 to CS6 by OR
    // alone would leave CS8 in place.
    t.c_cflag = (t.c_cflag & ~CSIZE) | bits;
    setFlag(t.c_iflag, ISTRIP, size != CHAR_SIZE_8);
    return RC_SUCCESS;
  }));
}

RCode SerialPort::setFlowCtrl(const FlowCtrl& flow) {
  code_ = RC_SUCCESS;
  if (flow != FLOW_NONE && flow != FLOW_SOFTWARE && flow != FLOW_HARDWARE) return finish(RC_INVALID);
  if (fd_ < 0) return finish(RC_NOT_OPEN);
  // Drops unread input and unsent output before the switch, so a caller loses whatever is still
  // queued.
  if (discard(fd_, TCIOFLUSH) != RC_SUCCESS) return finish(RC_SYSTEM_ERROR);
  return finish(modify(fd_, [flow](termios& t) {
    switch (flow) {
      case FLOW_NONE:
        setFlag(t.c_iflag, IXON | IXOFF, false);
        setFlag(t.c_cflag, CRTSCTS, false);
        break;
      case FLOW_SOFTWARE:
        setFlag(t.c_iflag, IXON | IXOFF, true);
        // These are the XON and XOFF characters; getFlowCtrl reports FLOW_SOFTWARE only when it
        // finds exactly these two values.
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
        setFlag(t.c_cflag, CRTSCTS, false);
        break;
      case FLOW_HARDWARE:
        setFlag(t.c_iflag, IXON | IXOFF, false);
        t.c_cc[VSTART] = 0;
        t.c_cc[VSTOP] = 0;
        setFlag(t.c_cflag, CRTSCTS, true);
        break;
    }
    return RC_SUCCESS;
  }));
}

RCode SerialPort::setParity(const Parity& parity) {
  code_ = RC_SUCCESS;
  if (parity != PARITY_NONE && parity != PARITY_ODD && parity != PARITY_EVEN) return finish(RC_INVALID);
  return finish(modify(fd_, [parity](termios& t) {
    if (parity == PARITY_NONE) {
      setFlag(t.c_cflag, PARENB, false);
      setFlag(t.c_iflag, IGNPAR, true);
    } else {
      setFlag(t.c_cflag, PARENB, true);
      setFlag(t.c_cflag, PARODD, parity == PARITY_ODD);
      setFlag(t.c_iflag, IGNPAR, false);
      setFlag(t.c_iflag, INPCK, true);
    }
    return RC_SUCCESS;
  }));
}

RCode SerialPort::setStopBits(const StopBits& stopBits) {
  code_ = RC_SUCCESS;
  if (stopBits != STOP_BITS_1 && stopBits != STOP_BITS_2) return finish(RC_INVALID);
  return finish(modify(fd_, [stopBits](termios& t) {
    setFlag(t.c_cflag, CSTOPB, stopBits == STOP_BITS_2);
    return RC_SUCCESS;
  }));
}

RCode SerialPort::setVMin(const unsigned char& vmin) {
  code_ = RC_SUCCESS;
  return finish(modify(fd_, [vmin](termios& t) {
    // Refused in canonical mode, where VMIN does not apply and on some systems shares its slot
    // with VEOF. setDefaultPortModes clears ICANON and so has to come first.
    if ((t.c_lflag & ICANON) != 0) return RC_INVALID;
    t.c_cc[VMIN] = vmin;
    return RC_SUCCESS;
  }));
}

RCode SerialPort::setVTime(const unsigned char& vtime) {
  code_ = RC_SUCCESS;
  return finish(modify(fd_, [vtime](termios& t) {
    if ((t.c_lflag & ICANON) != 0) return RC_INVALID;
    // Counted in tenths of a second: with VMIN 0, a value of 5 lets a read wait up to half a
    // second for data.
    t.c_cc[VTIME] = vtime;
    return RC_SUCCESS;
  }));
}

// The getters share one shape: read the attributes, decode, and report `failed` on any fault.
template <typename T, typename Decode>
T SerialPort::query(T failed, RCode* code, Decode decode) {
  code_ = RC_SUCCESS;
  if (fd_ < 0) {
    finish(RC_NOT_OPEN, code);
    return failed;
  }
  termios attrs{};
  RCode rc = readAttributes(fd_, attrs);
  T value = failed;
  if (rc == RC_SUCCESS) rc = decode(attrs, value);
  finish(rc, code);
  return rc == RC_SUCCESS ? value : failed;
}

BaudRate SerialPort::getBaudRate(RCode* code) {
  return query(static_cast<BaudRate>(-1), code, [](const termios& t, BaudRate& out) {
    const speed_t in = ::cfgetispeed(&t);
    // One BaudRate cannot express different input and output speeds, so a mismatch is an error;
    // equal speeds with no row in kSpeeds give RC_INVALID.
    if (in != ::cfgetospeed(&t)) return RC_SYSTEM_ERROR;
    return rateOf(in, out) ? RC_SUCCESS : RC_INVALID;
  });
}

CharSize SerialPort::getCharSize(RCode* code) {
  return query(static_cast<CharSize>(-1), code, [](const termios& t, CharSize& out) {
    switch (t.c_cflag & CSIZE) {
      case CS5:
        out = CHAR_SIZE_5;
        break;
      case CS6:
        out = CHAR_SIZE_6;
        break;
      case CS7:
        out = CHAR_SIZE_7;
        break;
      default:
        out = CHAR_SIZE_8;
        break;
    }
    return RC_SUCCESS;
  });
}

FlowCtrl SerialPort::getFlowCtrl(RCode* code) {
  return query(static_cast<FlowCtrl>(-1), code, [](const termios& t, FlowCtrl& out) {
    const bool xon = (t.c_iflag & IXON) != 0;
    const bool xoff = (t.c_iflag & IXOFF) != 0;
    // Software control needs a full match: both flags and the characters setFlowCtrl writes. With
    // just IXON set, or with other characters, the next test gives RC_INVALID.
    if (xon && xoff && t.c_cc[VSTART] == 0x11 && t.c_cc[VSTOP] == 0x13) {
      out = FLOW_SOFTWARE;
      return RC_SUCCESS;
    }
    if (xon || xoff) return RC_INVALID;
    out = (t.c_cflag & CRTSCTS) != 0 ? FLOW_HARDWARE : FLOW_NONE;
    return RC_SUCCESS;
  });
}

Parity SerialPort::getParity(RCode* code) {
  return query(static_cast<Parity>(-1), code, [](const termios& t, Parity& out) {
    if ((t.c_cflag & PARENB) == 0) {
      out = PARITY_NONE;
    } else {
      out = (t.c_cflag & PARODD) != 0 ? PARITY_ODD : PARITY_EVEN;
    }
    return RC_SUCCESS;
  });
}

StopBits SerialPort::getStopBits(RCode* code) {
  return query(static_cast<StopBits>(-1), code, [](const termios& t, StopBits& out) {
    out = (t.c_cflag & CSTOPB) != 0 ? STOP_BITS_2 : STOP_BITS_1;
    return RC_SUCCESS;
  });
}

unsigned char SerialPort::getVMin(RCode* code) {
  // 255 is also a legal setting, so the code must be checked to tell it from a failure; the same
  // holds for getVTime.
  return query(static_cast<unsigned char>(255), code, [](const termios& t, unsigned char& out) {
    if ((t.c_lflag & ICANON) != 0) return RC_INVALID;
    out = t.c_cc[VMIN];
    return RC_SUCCESS;
  });
}

unsigned char SerialPort::getVTime(RCode* code) {
  return query(static_cast<unsigned char>(255), code, [](const termios& t, unsigned char& out) {
    if ((t.c_lflag & ICANON) != 0) return RC_INVALID;
    out = t.c_cc[VTIME];
    return RC_SUCCESS;
  });
}

}  // namespace TWN
