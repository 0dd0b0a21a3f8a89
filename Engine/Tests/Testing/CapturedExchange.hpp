// Packets captured from Debian's OpenVPN 2.6.14 server talking to this engine
// over the test fixture (a throw-away CA and key made for that one run).
#pragma once

namespace ovpn::testing::captured {

// The profile's CA certificate and tls-crypt-v2 client key of that run.
inline constexpr const char* kCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBqjCCAVGgAwIBAgIUR4MC2XBswlXRJE0Pt2oK4edrii8wCgYIKoZIzj0EAwIw\n"
    "IzEhMB8GA1UEAwwYb3Zwbi1maXh0dXJlIGNhIGUyNDcwOXgwMB4XDTI2MTIxMjE5\n"
    "NDE1MFoXDTI2MTIxNDE5NDE1MFowIzEhMB8GA1UEAwwYb3Zwbi1maXh0dXJlIGNh\n"
    "IGUyNDcwOXgwMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEJT+tQwu2roqlGZLy\n"
    "iB++m2QXGxDt5znByOJmQqsdJ8nBHEZRz3k7OZlf7YP2z9cuuld785h7tW/Jw42A\n"
    "4F8KiKNjMGEwHQYDVR0OBBYEFANdvWrQjO/ol3DbZeh0ahs5Lkz2MB8GA1UdIwQY\n"
    "MBaAFANdvWrQjO/ol3DbZeh0ahs5Lkz2MA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0P\n"
    "AQH/BAQDAgEGMAoGCCqGSM49BAMCA0cAMEQCIED/B2L/gWMF1N82ykXUT5wP8JQN\n"
    "FrGrsWD2xbOPSB9zAiBpgybEeEDj9s8uanHaCvSg5xP0v4prBAQFaaxpYrz3rg==\n"
    "-----END CERTIFICATE-----\n";

// Kept as PEM text, line breaks included, so it can be handed to the engine exactly as a profile
// would hold it. As an inline constexpr pointer, every translation unit that includes this header
// shares one definition. The packets below are hex text of the wire bytes: HARD_RESET_CLIENT_V3
// carries the WKc after the wrapped part, which FakeServer::receive removes from the end before
// unwrapping.
inline constexpr const char* kTlsCryptV2ClientKeyPem =
    "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n"
    "2P0ii1CLusoARfjq4J0NEMrpKhCOv26OMiprOk680DOWUbu5/NIHAS5YAi/qhB7u\n"
    "nZwidj2YCY6V6+YlzwlQVbDzAOJgIQQFCzGPSQb+ynGaMZg3BvzY/2PGUq6ytn+i\n"
    "RKlFc4MdHdCuh4eoDM39TwZqjkzNb0i/jZejNk839Pk4cYDioAvjK6RcXnhhh68b\n"
    "JJGmGjB/db5LE+9G5CeTXfgoZxR9T2xx3clKTzXSfPbFDP2tfsSmIYxCs0R1EqzC\n"
    "xiH4/mwutDKbcgSObnqa7qiuLnNNG4qqNGTFtRuo+QlQjGpIneWCE+6FzufoNkRZ\n"
    "DzUnbuYaPkQbWVNI+e+k5+5EpXbL54HTVbyqKp9llbafXN+zGQk9A2froClT8WyR\n"
    "p+VeFt3rXwsrT+rLcptPAdFIcc1ZCi/tGkyfg6XhPvczoBtrbxz7W8X9quiLvIV9\n"
    "x+LhoTDkcDJBXL7XS3ZMjGKKhhmsnmfn9j0dGQkIMvnyI/SGYVVQb3jWnOoCrOXB\n"
    "3hWk1YmKGn6Mi140EQ9Apdx4UhG0hEOC3t8oqJ/RGfJLHDVq8q8zDJNnqsbQmXSB\n"
    "U2M7Geo+9V5ai56DRt8u/vPSBzLbSzPj5fTKNgiSLl85khBWO1lRydjrXyLKWZnG\n"
    "bnw/UnmmOQPMgXhmJVacw1sXrgFfU8ZTxyWeVLE5y52bisAIADn4bIB3WiQxVkKT\n"
    "n6g92RE8ys4RKJ80b5mXt5GWeBkc/wg8sgEr\n"
    "-----END OpenVPN tls-crypt-v2 client key-----\n";

// The client's HARD_RESET_CLIENT_V3 (with WKc appended), hex.
inline constexpr const char* kClientHardReset =
    "508a7020cb725714ba000000016b1da37e4dddadc54750e3c565fe890dbbc89e7985ba247a495c92"
    "91478f2e2e970c688ab2d46fe60aee44a576cbe781d355bcaa2a9f6595b69f5cdfb319093d0367eb"
    "a02953f16c91a7e55e16ddeb5f0b2b4feacb729b4f01d14871cd590a2fed1a4c9f83a5e13ef733a0"
    "1b6b6f1cfb5bc5fdaae88bbc857dc7e2e1a130e47032415cbed74b764c8c628a8619ac9e67e7f63d"
    "1d19090832f9f223f4866155506f78d69cea02ace5c1de15a4d5898a1a7e8c8b5e34110f40a5dc78"
    "5211b4844382dedf28a89fd119f24b1c356af2af330c9367aac6d099748153633b19ea3ef55e5a8b"
    "9e8346df2efef3d20732db4b33e3e5f4ca3608922e5f399210563b5951c9d8eb5f22ca5999c66e7c"
    "3f5279a63903cc81786625569cc35b17ae015f53c653c7259e54b139cb9d9b8ac0080039f86c8077"
    "5a24315642939fa83dd9113ccace11289f346f9997b7919678191cff083cb2012b";

// The server's HARD_RESET_SERVER_V2 answering it, hex.
inline constexpr const char* kServerHardReset =
    "40dcde1795deb2d0040f0000016b1da37e51f26244a964cb066049253c8eb22019c53417ae9ff050"
    "efdb2d2ae1cfbd324aecfe0b3e608d468f832f75b8efc3e92ff1";

// The server's first CONTROL_V1 (its TLS ServerHello flight), hex.
inline constexpr const char* kServerFirstControl =
    "20dcde1795deb2d0040f0000026b1da37e6d81d2be3ce4d9b87d58f25f3d0bd1e82b6ef77a4f293e"
    "d92d7c8c30848d0bd02558148e628c7d29622183d4e24d4f8a1994b0c63f543de4bdd6db11085971"
    "1b319a83a0a177b7ecb5f069fa33ac8b71531a0139a383f46c0a323c556d984da03453825c64da34"
    "d46bb61ad6c72315d7acc8569bfaa63992186d1c1578baec77be2cd2431e4efe841a2cd361f39bec"
    "2576cd0b3101053fed234d49077aadfe228789f022f30efa892d4ce32775578c18c59d14fe2298b8"
    "23540855e94dc0807b653e6d7a4e697a76bbec8b674ce543b9766c9934102ef29f31617dd51c3a94"
    "fe7dc31914e5759057e4c2f75370894b32a96fd94cccffea9a0ef025031e8680042c1da7c55f1ae3"
    "a0b8f80faadd2643be65bd4c1d435ca1d0fd04102ab97549891e4dca6305d7788d43a4b111a028c5"
    "de8861bd987169c574f5b8c5e3851465235153067d96f0fdd10e890bbd47c02bcb1c43577eeff984"
    "c6d9a7dafb70d650d8b6f930c09568be54cc0017d4805c02e95caf7a46194899fb8d887f35970983"
    "869b05fcbae7bc83df13c5a6afe3929462283feb809cf27b6dcf76797bec8a1923d54735099da435"
    "08ca69e9666eccfa45123c385d43e15f711e218ed923ea40feccb0cbc89dafcad58064c2e1ec779f"
    "36b33122b4f64d11dfab3680015678fca3a30b759e5c6e236e669c6cebced09ab080065dad98da70"
    "650b4e47482b8738b63ca5593130fea5798b02016aa11a42b46176486f8945665de26a860bdece48"
    "4f96b2b2c99b3cf9719e3b817294be5aa6b47bed7c66900e1c03182dab7b56e3c3d393c08fda7b01"
    "689f60c5714e4ed17f538b31de47936d31ce92211bd73566bb1dd339f2602b32c9793d97d0bae05f"
    "7cba3d300bbf86e63a2f29ff2b9771a6864af277b3b0b8aaad6b2113ca98314194a632f0c9680572"
    "eaca4742ee99306c07c0fc0b28621fe8e060e579ede742223664f0a6fa152650943a80324545a0a2"
    "ac5cb1822fc802fce822f2e45eb998e0dcbf8c256efd1b0003cbffda5423b442d6f8b2631880ca3d"
    "00f73f5db37c88440396f5f2f0d6d6c86b0fff5f21f3a4f0cdcb394a9545cd1e44f5bb02717de6ae"
    "879527d855407667b4173e173c7e9f8c30b010b179cc7d9d2597300b314e0ee1ce3bcf787f743d92"
    "7eb5101cdf2f126c5a0f39a5b92a4b7f0dd6f1659e6b1cab718647a967f09d716d1d93c057634260"
    "ab767fcfac6e6907f4d0055bfe2488557c7acd667f126537fbd62a89d169c0694f9f84d5d5e2d0e9"
    "946ce034c0f4986eb5463ae4665a07e00122549690148f7d901dda00bb1a584de251b3b6435d2e6f"
    "b52cafb3f718b642562ef52936ee367fad49f058694428c426e2931b95262bed4f2471aff15c60c3"
    "95e4ec18aebfb2950c98badb665e5395ac6b5dea708ec7054629736670245e0d09b5183aa585628b"
    "be2d9038b19e8fd840ccabe5b50df2dcd54f0a0cc5665e8f258294e9b38009c699e6a18e177d9825"
    "15219905c36a6dfb7956f31f5d38a423f2b54baa47bbb6e7bc346959e8125bd895a0b3f89cd960aa"
    "8a950ea9ffb23aea84ec8e659e22ff332171857810341feaced81b0f0673f1cbc254db945ac98e41"
    "039e50529c702adae764d44b79c4";

}  // namespace ovpn::testing::captured
