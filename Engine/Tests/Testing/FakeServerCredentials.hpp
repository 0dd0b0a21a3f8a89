// A throw-away CA and server certificate (CN and SAN "fake.test", EKU
// serverAuth) with its key, made once with openssl for the in-memory test
// server. Test data only: nothing outside the unit tests trusts this CA.
#pragma once

namespace ovpn::testing::fake {

// The CA certificate.
inline constexpr const char* kCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBojCCAUmgAwIBAgIUAX4Eha7n41NJqIAMuXtmTOkUxbcwCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTZW5naW5lIHVuaXQgdGVzdCBDQTAgFw0yNjEyMTIyMDIwMTJa\n"
    "GA8yMTI2MTExODIwMjAxMlowHjEcMBoGA1UEAwwTZW5naW5lIHVuaXQgdGVzdCBD\n"
    "QTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABC8+7OGYo+UxVjqG9OvTQ4VSABJw\n"
    "GcJ2EuFJcxW6ZMgl1LkFO86cLNeYkhriMA3V4FOFb1H4Ys8JQ05AFLmHDVijYzBh\n"
    "MB0GA1UdDgQWBBS2KVfqtOOUwlyzp3CpFAKMwn8u2jAfBgNVHSMEGDAWgBS2KVfq\n"
    "tOOUwlyzp3CpFAKMwn8u2jAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIB\n"
    "BjAKBggqhkjOPQQDAgNHADBEAiBUU5O2ahpSBAM/UPX+bg9SJDrt4xot15prt6kJ\n"
    "87TkqgIgScmNfKS9p4HgKflqeFGimWwJ/1C44ny69U3KnwUwAj4=\n"
    "-----END CERTIFICATE-----\n";

// The server certificate.
inline constexpr const char* kServerCertPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBwDCCAWagAwIBAgIUCD/qjZa5FyVqB/6nw/tQwwBuCNgwCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTZW5naW5lIHVuaXQgdGVzdCBDQTAgFw0yNjEyMTIyMDIwMTJa\n"
    "GA8yMTI2MTExODIwMjAxMlowFDESMBAGA1UEAwwJZmFrZS50ZXN0MFkwEwYHKoZI\n"
    "zj0CAQYIKoZIzj0DAQcDQgAEapaLGUAEjFNgBLSCxEN5EfJ1RGn4QnrPDzL4p5R1\n"
    "zsODZIQp2ZVEk7iUpy3Q6jPoW5QG5YSuZ2EAqm7EzAyhtaOBiTCBhjAJBgNVHRME\n"
    "AjAAMA4GA1UdDwEB/wQEAwIHgDATBgNVHSUEDDAKBggrBgEFBQcDATAUBgNVHREE\n"
    "DTALgglmYWtlLnRlc3QwHQYDVR0OBBYEFKN5U1S0j3o65ZNSmeO+pIP+mSFhMB8G\n"
    "A1UdIwQYMBaAFLYpV+q045TCXLOncKkUAozCfy7aMAoGCCqGSM49BAMCA0gAMEUC\n"
    "IEQ2K9fy5Sq0ePe1d5WknBWrT4t3S7I6Zhu+VFRJZtErAiEAxBymTuuOsqJ+PRuq\n"
    "yNdgoFw32tJIqRHwP2hn8uuVHGU=\n"
    "-----END CERTIFICATE-----\n";

// The server key (PKCS#8).
inline constexpr const char* kServerKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgTQwTFx7scSBMHMs7\n"
    "Wuyhc79yI4ephi79E3aJD2osBFihRANCAARqlosZQASMU2AEtILEQ3kR8nVEafhC\n"
    "es8PMvinlHXOw4NkhCnZlUSTuJSnLdDqM+hblAblhK5nYQCqbsTMDKG1\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace ovpn::testing::fake
