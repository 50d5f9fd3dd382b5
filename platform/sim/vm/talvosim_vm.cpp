// talvosim-vm: serves the adapters of a simulated machine to a virtual
// machine. Each [[adapter]] of the machine file becomes one PCI function of
// the guest, through QEMU's proxy device; the guest's kernel and programs then
// see the adapter as a card in a slot, and its EEPROM is the adapter's image
// file, updated as on the simulated machine.
//
//   talvosim-vm [--qemu PROGRAM] [--bus N=ID]... MACHINE [-- QEMU-ARGUMENTS...]
//
// The server loads the machine, starts QEMU (default qemu-system-x86_64) with
// the arguments after "--" and one "-device x-pci-proxy-dev,...,fd=K,
// addr=DD.F" per adapter, K the inherited end of the adapter's socket pair.
// Adapters on bus 0 sit on QEMU's root bus; an adapter on another bus N goes
// on the QEMU bus that "--bus N=ID" names (a bridge the arguments create with
// that id; the guest's firmware then numbers its secondary bus, so keep the
// machine file's bus numbers equal to the ones the firmware gives). The
// function comes up unassigned and the guest's firmware places its BARs, so
// mem_base and io_base are not used; memory BARs must be "mem32" (the proxy
// device sizes BARs as 32-bit ones).
//
// Simulated time follows the wall clock since the load: before each message
// it moves on to the time since then, so EEPROM transfers take their read_us
// and write_us of real time. TALVOVPD_SIM_TRACE appends the access trace as
// on the simulated machine. The machine's signal_after_writes is not used
// (the run it would stop is in the guest). Every EEPROM image is locked for
// the server's lifetime, so a run of the tool on the same files is refused
// meanwhile.
//
// The server ends when QEMU does, with QEMU's exit status (128 + signal when
// QEMU was killed). A message the protocol does not allow ends the server
// with one line naming the adapter and the message, status 3, and QEMU with
// it. SIGINT, SIGTERM or SIGHUP end QEMU, then the server (status 128 +
// signal). QEMU dies with the server even when the server is killed outright.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/clock.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim.h"
#include "platform/sim/vm/proxy_function.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kServerError = 3;
constexpr int kKillWaitMs = 3000;  // QEMU's time to end after SIGTERM before SIGKILL

struct Options {
    std::string qemu = "qemu-system-x86_64";
    std::map<int, std::string> buses;  // machine-file bus number -> QEMU bus id
    std::string machine;
    std::vector<std::string> qemu_args;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "talvosim-vm: %s\n"
                 "usage: talvosim-vm [--qemu PROGRAM] [--bus N=ID]... MACHINE [-- "
                 "QEMU-ARGUMENTS...]\n",
                 why.c_str());
    std::exit(kUsageError);
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") break;
        if ((a == "--qemu" || a == "--bus") && i + 1 >= argc) usage(a + " needs a value");
        if (a == "--qemu") {
            o.qemu = argv[++i];
        } else if (a == "--bus") {
            std::string v = argv[++i];
            size_t eq = v.find('=');
            char* end = nullptr;
            long bus = eq == std::string::npos ? -1 : std::strtol(v.c_str(), &end, 0);
            if (bus < 1 || bus > 255 || end != v.c_str() + eq || eq + 1 == v.size())
                usage("--bus takes N=ID with N from 1 to 255: '" + v + "'");
            o.buses[static_cast<int>(bus)] = v.substr(eq + 1);
        } else if (!a.empty() && a[0] == '-') {
            usage("unknown option '" + a + "'");
        } else if (o.machine.empty()) {
            o.machine = a;
        } else {
            usage("one machine file only, and QEMU's arguments after --");
        }
    }
    if (o.machine.empty()) usage("no machine file");
    for (++i; i < argc; ++i) o.qemu_args.emplace_back(argv[i]);
    return o;
}

struct Slot {
    vmproxy::ProxyFunction function;
    int fd;    // the server's end
    int peer;  // QEMU's end, closed once QEMU runs
    bool closed = false;
};

// The -device argument of one adapter.
std::string device_arg(const sim::Adapter& a, int index, int peer, const Options& o) {
    uint16_t bdf = a.bus_devfn();
    char addr[16];
    std::snprintf(addr, sizeof addr, "%02x.%x", (bdf >> 3) & 0x1F, bdf & 7);
    std::string arg = "x-pci-proxy-dev,id=talvo" + std::to_string(index) +
                      ",fd=" + std::to_string(peer) + ",addr=" + addr;
    if (int bus = bdf >> 8; bus != 0) arg += ",bus=" + o.buses.at(bus);
    return arg;
}

pid_t start_qemu(const Options& o, const std::vector<std::string>& devices,
                 const std::vector<int>& peers, const sigset_t& old_mask) {
    std::vector<std::string> args{o.qemu};
    args.insert(args.end(), o.qemu_args.begin(), o.qemu_args.end());
    for (const auto& d : devices) {
        args.emplace_back("-device");
        args.push_back(d);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: QEMU dies with the server; only the sockets' QEMU ends (and
    // the standard streams) are inherited.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(kServerError);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int fd : peers) fcntl(fd, F_SETFD, 0);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "talvosim-vm: cannot start %s: %s\n", argv[0], std::strerror(errno));
    _exit(kServerError);
}

// Ends QEMU: SIGTERM, then SIGKILL when it has not ended in time.
void stop_qemu(pid_t pid) {
    kill(pid, SIGTERM);
    for (int waited = 0; waited < kKillWaitMs; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int exit_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return kServerError;
}

int serve(const Options& o) {
    const sim::MachineDesc desc = sim::MachineFile::load(o.machine);
    for (const auto& a : desc.adapters)
        for (sim::BarKind k : a.bars)
            if (k == sim::BarKind::Mem64) {
                std::fprintf(stderr,
                             "talvosim-vm: %s:%d: a \"mem64\" BAR cannot be served (the proxy "
                             "device sizes every BAR as a 32-bit one); use \"mem32\"\n",
                             o.machine.c_str(), a.line);
                return kUsageError;
            }
    sim::Machine machine(desc, [] {
        const char* t = std::getenv("TALVOVPD_SIM_TRACE");
        return std::string(t ? t : "");
    }());
    const uint64_t start = sim::host_now_ns();
    for (const auto& a : machine.adapters()) {
        if (!a->eeprom().lock()) {
            std::fprintf(stderr, "talvosim-vm: the EEPROM image '%s' is in use by another run\n",
                         a->eeprom().path().c_str());
            return kServerError;
        }
        if (int bus = a->bus_devfn() >> 8; bus != 0 && !o.buses.count(bus)) {
            std::fprintf(stderr,
                         "talvosim-vm: an adapter is on bus %d: name the QEMU bus it goes on "
                         "with --bus %d=ID\n",
                         bus, bus);
            return kUsageError;
        }
    }

    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::string> devices;
    std::vector<int> peers;
    for (const auto& a : machine.adapters()) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            std::perror("talvosim-vm: socketpair");
            return kServerError;
        }
        slots.push_back(std::unique_ptr<Slot>(new Slot{{machine, *a}, sv[0], sv[1]}));
        devices.push_back(device_arg(*a, static_cast<int>(devices.size()), sv[1], o));
        peers.push_back(sv[1]);
    }

    sigset_t mask, old_mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, &old_mask);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    pid_t qemu = start_qemu(o, devices, peers, old_mask);
    if (qemu < 0) {
        std::perror("talvosim-vm: fork");
        return kServerError;
    }
    for (int fd : peers) close(fd);

    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({sfd, POLLIN, 0});
        for (const auto& s : slots) fds.push_back({s->closed ? -1 : s->fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("talvosim-vm: poll");
            stop_qemu(qemu);
            return kServerError;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) == sizeof si && si.ssi_signo != SIGCHLD) {
                std::fprintf(stderr, "talvosim-vm: %s: ending QEMU\n", strsignal(si.ssi_signo));
                stop_qemu(qemu);
                return 128 + static_cast<int>(si.ssi_signo);
            }
            int wstatus;
            if (waitpid(qemu, &wstatus, WNOHANG) == qemu) return exit_status(wstatus);
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Slot& s = *slots[i];
            machine.advance_to(sim::host_now_ns() - start);
            std::string error;
            auto r = s.function.serve(s.fd, error);
            if (r == vmproxy::ProxyFunction::Result::Closed) s.closed = true;
            if (r == vmproxy::ProxyFunction::Result::Bad) {
                std::fprintf(stderr,
                             "talvosim-vm: adapter %s: bad message from QEMU: %s; ending QEMU\n",
                             s.function.name().c_str(), error.c_str());
                stop_qemu(qemu);
                return kServerError;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    try {
        return serve(o);
    } catch (const sim::MachineFileError& e) {
        std::fprintf(stderr, "talvosim-vm: %s\n", e.what());
        return kUsageError;
    }
}
