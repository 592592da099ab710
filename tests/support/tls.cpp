// The throw-away CA and server certificate, made with the openssl command.
#include "support/tls.hpp"

#include <stdexcept>

#include "common/process.hpp"

namespace baydock::test {

namespace {

// Puts the program name first, so args[1] is the subcommand named in the error; throws both when
// the process cannot start and when it exits unsuccessfully, carrying openssl's stderr.
void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto out = common::run_process({.argv = args});
    if (!out) throw std::runtime_error("openssl did not start: " + out.error());
    if (!out->status.success())
        throw std::runtime_error("openssl " + args[1] + " failed (" + out->status.text() + "): " + out->stderr_bytes);
}

}  // namespace

TestCertificates::TestCertificates() {
    // Builds paths inside the temp directory for working files that are not kept as members: the
    // CA key, CSR and extension file.
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    ca_file_ = dir_ / "ca.pem";
    server_cert_ = dir_ / "server.pem";
    server_key_ = dir_ / "server.key";

    // Self-signed P-256 CA with an unencrypted key, valid two days and allowed to sign
    // certificates.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("ca.key"), "-out", ca_file_.string(), "-days", "2", "-subj", "/CN=Baydock Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             server_key_.string(), "-out", p("server.csr"), "-subj", "/CN=localhost"});
    write_text(dir_ / "server.ext",
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Needs the CSR and extension file written above; -CAcreateserial supplies the serial-number
    // file openssl requires.
    openssl({"x509", "-req", "-in", p("server.csr"), "-CA", ca_file_.string(), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", server_cert_.string(), "-days", "2", "-extfile", p("server.ext")});
}

}  // namespace baydock::test
