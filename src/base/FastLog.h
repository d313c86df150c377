// Natural logarithm for chains of dependent arithmetic: inline, without branches on the argument's value, one or
// two arguments at a time, within about half a unit in the last place of the exact value (0.52 at most in the
// tests' sweeps) for every positive normal argument. Zero, subnormal, negative, infinite and NaN arguments go to
// std::log. The two-lane form does on each lane the operations of the one-lane form, so both give the same bits;
// there is no contraction into fused multiply-adds, so the bits are those of any x86-64 processor.
//
// Method: x = 2^e z with z in [0.70703125, 1.4140625); z is rounded to the nearest c of a grid of 129 points (step
// 2^-8 below 1, 2^-7 above), so that ln x = e ln 2 + ln c + ln(1 + r), r = (z - c) / c, |r| <= 2^-8, with ln c
// from the table in two parts and ln(1 + r) from its series to r^7. For z next to 1, c is 1 and r = z - 1 exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace fastlog {

// One grid point c, split so that the early steps of logOfReduced lose no bits. The reciprocal
// comes in two parts because a full-width 1/c would round when multiplied by z - c. The rest may
// be negative: for c = 1.25 the short part is 0.80078125 and the rest -0.00078125, together 0.8.
// The rows are filled by position, so the field order must match the table. The row for c = 1 must
// stay exactly 1, 0, 0, 0, or results for arguments near 1 lose their relative accuracy.
struct LogTableRow {
    double invCShort, invCRest, logCHi, logCLo;
};

// Row i: c = 0.70703125 + i 2^-8 up to c = 1 (row 75), then 1 + (i - 75) 2^-7; 1/c = short + rest, short of 9
// significant bits (so that (z - c) short, of at most 53 bits, is exact), ln c = hi + lo.
inline constexpr LogTableRow logTable[129] = {
    {0x1.6a00000000000p+0, 0x1.3cd153729043ep-12, -0x1.630030b3aac49p-2, -0x1.dc18ce51fff99p-57},
    {0x1.6800000000000p+0, 0x1.6816816816817p-12, -0x1.5d5bddf595f30p-2, 0x1.6541148cbb8a2p-56},
    {0x1.6600000000000p+0, 0x1.ec6a5122f9016p-12, -0x1.57bf753c8d1fbp-2, 0x1.0908d15f88b63p-57},
    {0x1.6400000000000p+0, 0x1.642c8590b2164p-11, -0x1.522ae0738a3d8p-2, 0x1.8f7e9b38a6979p-57},
    {0x1.6200000000000p+0, 0x1.fd3b80b11fd3cp-11, -0x1.4c9e09e172c3cp-2, 0x1.123615b147a5dp-58},
    {0x1.6000000000000p+0, 0x1.6058160581606p-10, -0x1.4718dc271c41bp-2, -0x1.8fb4c14c56eefp-60},
    {0x1.5e00000000000p+0, 0x1.d6ee340579d6fp-10, -0x1.419b423d5e8c7p-2, -0x1.0dbb243827392p-57},
    {0x1.5d00000000000p+0, -0x1.9df51b3bea367p-10, -0x1.3c25277333184p-2, 0x1.2ad27e50a8ec6p-56},
    {0x1.5b00000000000p+0, -0x1.fd4a7f529fd4ap-11, -0x1.36b6776be1117p-2, 0x1.324f0e883858ep-58},
    {0x1.5900000000000p+0, -0x1.2dcf7ea712dcfp-12, -0x1.314f1e1d35ce4p-2, 0x1.3d69909e5c3dcp-56},
    {0x1.5700000000000p+0, 0x1.ed3c506b39a23p-12, -0x1.2bef07cdc9354p-2, 0x1.82dad7fd86088p-56},
    {0x1.5500000000000p+0, 0x1.5555555555555p-10, -0x1.269621134db92p-2, -0x1.e0efadd9db02bp-56},
    {0x1.5400000000000p+0, -0x1.bdadc2fc054e4p-10, -0x1.214456d0eb8d4p-2, -0x1.f7ae91aeba60ap-57},
    {0x1.5200000000000p+0, -0x1.7c0a8e83f5718p-11, -0x1.1bf99635a6b95p-2, 0x1.12aeb84249223p-57},
    {0x1.5000000000000p+0, 0x1.5015015015015p-12, -0x1.16b5ccbacfb73p-2, -0x1.66fbd28b40935p-56},
    {0x1.4e00000000000p+0, 0x1.7829cbc14e5e1p-10, -0x1.1178e8227e47cp-2, 0x1.0e63a5f01c691p-57},
    {0x1.4d00000000000p+0, -0x1.51de36942462cp-10, -0x1.0c42d676162e3p-2, -0x1.162c79d5d11eep-58},
    {0x1.4b00000000000p+0, -0x1.4afd6a052bf5bp-15, -0x1.07138604d5862p-2, -0x1.cdb16ed4e9138p-56},
    {0x1.4900000000000p+0, 0x1.4e78ecb419ba9p-10, -0x1.01eae5626c691p-2, 0x1.18290bd2932e2p-59},
    {0x1.4800000000000p+0, -0x1.47ae147ae147bp-10, -0x1.f991c6cb3b379p-3, -0x1.f665066f980a2p-57},
    {0x1.4600000000000p+0, 0x1.978feb9f34381p-13, -0x1.ef5ade4dcffe6p-3, 0x1.08ab2ddc708a0p-58},
    {0x1.4400000000000p+0, 0x1.be1958b67ebb9p-10, -0x1.e530effe71012p-3, -0x1.2276041f43042p-59},
    {0x1.4300000000000p+0, -0x1.4ced15703c883p-11, -0x1.db13db0d48940p-3, -0x1.aa11d49f96cb9p-58},
    {0x1.4100000000000p+0, 0x1.0505050505050p-10, -0x1.d1037f2655e7bp-3, -0x1.60629242471a2p-57},
    {0x1.4000000000000p+0, -0x1.3fb013fb013fbp-10, -0x1.c6ffbc6f00f71p-3, 0x1.8e58b2c57a4a5p-57},
    {0x1.3e00000000000p+0, 0x1.165e7254813e2p-11, -0x1.bd087383bd8adp-3, -0x1.dd355f6a516d7p-60},
    {0x1.3d00000000000p+0, -0x1.9a96e115062f0p-10, -0x1.b31d8575bce3dp-3, 0x1.6353ab386a94dp-57},
    {0x1.3b00000000000p+0, 0x1.3b13b13b13b14p-12, -0x1.a93ed3c8ad9e3p-3, -0x1.bcafa9de97203p-57},
    {0x1.3a00000000000p+0, -0x1.b8f4f9e027324p-10, -0x1.9f6c407089664p-3, -0x1.35a19605e67efp-59},
    {0x1.3800000000000p+0, 0x1.3813813813814p-12, -0x1.95a5adcf7017fp-3, -0x1.142c507fb7a3dp-58},
    {0x1.3700000000000p+0, -0x1.9c83087e2e1abp-10, -0x1.8beafeb38fe8cp-3, -0x1.55aa8b6997a40p-58},
    {0x1.3500000000000p+0, 0x1.0e7d95bc609a9p-11, -0x1.823c16551a3c2p-3, 0x1.1232ce70be781p-57},
    {0x1.3400000000000p+0, -0x1.46e92a10d387dp-10, -0x1.7898d85444c73p-3, -0x1.ef8f6ebcfb201p-58},
    {0x1.3200000000000p+0, 0x1.f1a515885fb37p-11, -0x1.6f0128b756abcp-3, 0x1.8de59c21e166cp-57},
    {0x1.3100000000000p+0, -0x1.737f679737f68p-11, -0x1.6574ebe8c133ap-3, 0x1.d34f0f4621bedp-60},
    {0x1.2f00000000000p+0, 0x1.a12f684bda12fp-10, -0x1.5bf406b543db2p-3, 0x1.1f5b44c0df7e7p-61},
    {0x1.2e00000000000p+0, 0x1.2e025c04b8097p-15, -0x1.527e5e4a1b58dp-3, 0x1.71a9682395bfdp-61},
    {0x1.2d00000000000p+0, -0x1.812c9fb4d812dp-10, -0x1.4913d8333b561p-3, 0x1.0d5604930f135p-58},
    {0x1.2b00000000000p+0, 0x1.012b404ad012bp-10, -0x1.3fb45a59928ccp-3, 0x1.d87e6a354d056p-57},
    {0x1.2a00000000000p+0, -0x1.bed61bed61bedp-12, -0x1.365fcb0159016p-3, -0x1.7d411a5b944adp-58},
    {0x1.2900000000000p+0, -0x1.d3fb5dd3fb5ddp-10, -0x1.2d1610c86813ap-3, 0x1.499a3f25af95fp-58},
    {0x1.2700000000000p+0, 0x1.a85c40939a85cp-11, -0x1.23d712a49c202p-3, 0x1.6e38161051d69p-57},
    {0x1.2600000000000p+0, -0x1.dd8f7f6d0eec8p-12, -0x1.1aa2b7e23f72ap-3, 0x1.c6ef1d9b2ef7ep-59},
    {0x1.2500000000000p+0, -0x1.b6db6db6db6dbp-10, -0x1.1178e8227e47cp-3, 0x1.0e63a5f01c691p-58},
    {0x1.2300000000000p+0, 0x1.159e26af37c05p-10, -0x1.08598b59e3a07p-3, 0x1.dd7009902bf32p-57},
    {0x1.2200000000000p+0, -0x1.21fb78121fb78p-14, -0x1.fe89139dbd566p-4, 0x1.ac9f4215f9393p-58},
    {0x1.2100000000000p+0, -0x1.2e3ce60fc9de3p-10, -0x1.ec739830a1120p-4, 0x1.a2bf991780d3fp-59},
    {0x1.1f00000000000p+0, 0x1.c11f7047dc11fp-10, -0x1.da727638446a2p-4, -0x1.401fa71733019p-58},
    {0x1.1e00000000000p+0, 0x1.779d9fdc3a219p-11, -0x1.c885801bc4b23p-4, -0x1.a38cb559a6706p-58},
    {0x1.1d00000000000p+0, -0x1.f2a4bafdc61f3p-13, -0x1.b6ac88dad5b1cp-4, 0x1.0057eed1ca59fp-59},
    {0x1.1c00000000000p+0, -0x1.2d6fee44b5bfcp-10, -0x1.a4e7640b1bc38p-4, 0x1.5b5ca203e4259p-58},
    {0x1.1a00000000000p+0, 0x1.ee58469ee5847p-10, -0x1.9335e5d594989p-4, 0x1.478a85704ccb7p-58},
    {0x1.1900000000000p+0, 0x1.14e02328a7012p-10, -0x1.8197e2f40e3f0p-4, -0x1.b9f2dffbeed43p-60},
    {0x1.1800000000000p+0, 0x1.1811811811812p-12, -0x1.700d30aeac0e1p-4, 0x1.72566212cdd05p-61},
    {0x1.1700000000000p+0, -0x1.f976bd8c8714bp-12, -0x1.5e95a4d9791cbp-4, -0x1.f38745c5c450ap-58},
    {0x1.1600000000000p+0, -0x1.386822b63cbefp-10, -0x1.4d3115d207eacp-4, -0x1.769f42c7842ccp-58},
    {0x1.1500000000000p+0, -0x1.e83c7d4cb125dp-10, -0x1.3bdf5a7d1ee64p-4, -0x1.7a976d3b5b45fp-59},
    {0x1.1300000000000p+0, 0x1.72044d72044d7p-10, -0x1.2aa04a44717a5p-4, 0x1.d15d38d2fa3f7p-58},
    {0x1.1200000000000p+0, 0x1.ac73ae9819b50p-11, -0x1.1973bd1465567p-4, 0x1.7558367a6acf6p-59},
    {0x1.1100000000000p+0, 0x1.1111111111111p-12, -0x1.08598b59e3a07p-4, 0x1.dd7009902bf32p-58},
    {0x1.1000000000000p+0, -0x1.0fef010fef011p-12, -0x1.eea31c006b87cp-5, 0x1.3e4fc93b7b66cp-59},
    {0x1.0f00000000000p+0, -0x1.854a0cb1b810fp-11, -0x1.ccb73cdddb2ccp-5, 0x1.e48fb0500efd4p-59},
    {0x1.0e00000000000p+0, -0x1.37d5dc2e5a99dp-10, -0x1.aaef2d0fb10fcp-5, -0x1.a353bb42e0addp-61},
    {0x1.0d00000000000p+0, -0x1.a3ac10c9714fcp-10, -0x1.894aa149fb343p-5, -0x1.a8be97660a23dp-60},
    {0x1.0b00000000000p+0, 0x1.f9bb096771e4dp-10, -0x1.67c94f2d4bb58p-5, -0x1.0413e6505e603p-59},
    {0x1.0a00000000000p+0, 0x1.a0429a0429a04p-10, -0x1.466aed42de3eap-5, 0x1.cdd6f7f4a137ep-59},
    {0x1.0900000000000p+0, 0x1.4fce404254fcep-10, -0x1.252f32f8d183fp-5, 0x1.947f792615916p-59},
    {0x1.0800000000000p+0, 0x1.0842108421084p-10, -0x1.0415d89e74444p-5, -0x1.c05cf1d753622p-59},
    {0x1.0700000000000p+0, 0x1.930523fbe3368p-11, -0x1.c63d2ec14aaf2p-6, 0x1.ce030a686bd86p-60},
    {0x1.0600000000000p+0, 0x1.26e978d4fdf3bp-11, -0x1.8492528c8cabfp-6, 0x1.d192d0619fa67p-60},
    {0x1.0500000000000p+0, 0x1.97f7d73404146p-12, -0x1.432a925980cc1p-6, 0x1.8cdaf39004192p-60},
    {0x1.0400000000000p+0, 0x1.0410410410410p-12, -0x1.0205658935847p-6, -0x1.27c8e8416e71fp-60},
    {0x1.0300000000000p+0, 0x1.236a3ebc349dep-13, -0x1.82448a388a2aap-7, -0x1.04b16137f09a0p-62},
    {0x1.0200000000000p+0, 0x1.0204081020408p-14, -0x1.010157588de71p-7, -0x1.46662d417ced0p-62},
    {0x1.0100000000000p+0, 0x1.0101010101010p-16, -0x1.0080559588b35p-8, -0x1.f96638cf63677p-62},
    {0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.fc00000000000p-1, 0x1.fc07f01fc07f0p-15, 0x1.fe02a6b106789p-8, -0x1.e44b7e3711ebfp-67},
    {0x1.f800000000000p-1, 0x1.f81f81f81f820p-13, 0x1.fc0a8b0fc03e4p-7, -0x1.83092c59642a1p-62},
    {0x1.f400000000000p-1, 0x1.196792909c560p-11, 0x1.7b91b07d5b11bp-6, -0x1.5b602ace3a510p-60},
    {0x1.f000000000000p-1, 0x1.f07c1f07c1f08p-11, 0x1.f829b0e783300p-6, 0x1.33e3f04f1ef23p-60},
    {0x1.ed00000000000p-1, -0x1.fc267f099fc26p-12, 0x1.39e87b9febd60p-5, -0x1.5bfa937f551bbp-59},
    {0x1.e900000000000p-1, 0x1.31abf0b7672a0p-13, 0x1.77458f632dcfcp-5, 0x1.18d3ca87b9296p-59},
    {0x1.e500000000000p-1, 0x1.ceb240795ceb2p-11, 0x1.b42dd711971bfp-5, -0x1.eb9759c130499p-60},
    {0x1.e200000000000p-1, -0x1.e1e1e1e1e1e1ep-13, 0x1.f0a30c01162a6p-5, 0x1.85f325c5bbacdp-59},
    {0x1.de00000000000p-1, 0x1.75b8fe21a291cp-11, 0x1.16536eea37ae1p-4, -0x1.79da3e8c22cdap-60},
    {0x1.db00000000000p-1, -0x1.9f89467e251a0p-13, 0x1.341d7961bd1d1p-4, -0x1.b599f227becbbp-58},
    {0x1.d700000000000p-1, 0x1.ed952e0b0ce46p-11, 0x1.51b073f06183fp-4, 0x1.a49e39a1a8be4p-58},
    {0x1.d400000000000p-1, 0x1.d41d41d41d41dp-13, 0x1.6f0d28ae56b4cp-4, -0x1.906d99184b992p-58},
    {0x1.d100000000000p-1, -0x1.a538489fc5e69p-12, 0x1.8c345d6319b21p-4, -0x1.4a697ab3424a9p-61},
    {0x1.ce00000000000p-1, -0x1.ea5dbf193d4bbp-11, 0x1.a926d3a4ad563p-4, 0x1.942f48aa70ea9p-58},
    {0x1.ca00000000000p-1, 0x1.2cc157b864407p-11, 0x1.c5e548f5bc743p-4, 0x1.5d617ef8161b1p-60},
    {0x1.c700000000000p-1, 0x1.c71c71c71c71cp-13, 0x1.e27076e2af2e6p-4, -0x1.61578001e0162p-60},
    {0x1.c400000000000p-1, -0x1.c3f8f01c3f8f0p-15, 0x1.fec9131dbeabbp-4, -0x1.5746b9981b36cp-58},
    {0x1.c100000000000p-1, -0x1.f8fc7e3f1f8fcp-13, 0x1.0d77e7cd08e59p-3, 0x1.9a5dc5e9030acp-57},
    {0x1.be00000000000p-1, -0x1.6a3b35fc845a9p-12, 0x1.1b72ad52f67a0p-3, 0x1.483023472cd74p-58},
    {0x1.bb00000000000p-1, -0x1.83759f2298376p-12, 0x1.29552f81ff523p-3, 0x1.301771c407dbfp-57},
    {0x1.b800000000000p-1, -0x1.49e112e63a6a8p-12, 0x1.371fc201e8f74p-3, 0x1.de6cb62af18a0p-58},
    {0x1.b500000000000p-1, -0x1.7e4b17e4b17e5p-13, 0x1.44d2b6ccb7d1ep-3, 0x1.9f4f6543e1f88p-57},
    {0x1.b200000000000p-1, 0x1.b2036406c80d9p-16, 0x1.526e5e3a1b438p-3, -0x1.746ff8a470d3ap-57},
    {0x1.af00000000000p-1, 0x1.435e50d79435ep-12, 0x1.5ff3070a793d4p-3, -0x1.bc60efafc6f6ep-58},
    {0x1.ac00000000000p-1, 0x1.5c06b15c06b16p-11, 0x1.6d60fe719d21dp-3, -0x1.caae268ecd179p-57},
    {0x1.aa00000000000p-1, -0x1.c427e567109f9p-11, 0x1.7ab890210d909p-3, 0x1.be36b2d6a0608p-59},
    {0x1.a700000000000p-1, -0x1.7f2c97f2c97f3p-12, 0x1.87fa06520c911p-3, -0x1.bf7fdbfa08d9ap-57},
    {0x1.a400000000000p-1, 0x1.a41a41a41a41ap-13, 0x1.9525a9cf456b4p-3, 0x1.d904c1d4e2e26p-57},
    {0x1.a100000000000p-1, 0x1.b4fe5e92c0686p-11, 0x1.a23bc1fe2b563p-3, 0x1.93711b07a998cp-59},
    {0x1.9f00000000000p-1, -0x1.b8b577e613717p-12, 0x1.af3c94e80bff3p-3, -0x1.398cff3641985p-58},
    {0x1.9c00000000000p-1, 0x1.68a7725080ce1p-12, 0x1.bc286742d8cd6p-3, 0x1.4fce744870f55p-58},
    {0x1.9a00000000000p-1, -0x1.999999999999ap-11, 0x1.c8ff7c79a9a22p-3, -0x1.4f689f8434012p-57},
    {0x1.9700000000000p-1, 0x1.c9f01970e4f81p-14, 0x1.d5c216b4fbb91p-3, 0x1.6e443597e4d40p-57},
    {0x1.9500000000000p-1, -0x1.d3c0ca4587e6bp-11, 0x1.e27076e2af2e6p-3, -0x1.61578001e0162p-59},
    {0x1.9200000000000p-1, 0x1.f693a1c451ab3p-14, 0x1.ef0adcbdc5936p-3, 0x1.48637950dc20dp-57},
    {0x1.9000000000000p-1, -0x1.8f9c18f9c18fap-11, 0x1.fb9186d5e3e2bp-3, -0x1.caaae64f21acbp-57},
    {0x1.8d00000000000p-1, 0x1.80c6980c6980cp-12, 0x1.0402594b4d041p-2, -0x1.28ec217a5022dp-57},
    {0x1.8b00000000000p-1, -0x1.a3784a062b2e4p-12, 0x1.0a324e27390e3p-2, 0x1.7dcfde8061c03p-56},
    {0x1.8800000000000p-1, 0x1.b97c2aec12653p-11, 0x1.1058bf9ae4ad5p-2, 0x1.89fa0ab4cb31dp-58},
    {0x1.8600000000000p-1, 0x1.8618618618618p-13, 0x1.1675cababa60ep-2, 0x1.ce63eab883717p-61},
    {0x1.8400000000000p-1, -0x1.b442a6a0916b9p-12, 0x1.1c898c16999fbp-2, -0x1.0e5c62aff1c44p-60},
    {0x1.8200000000000p-1, -0x1.f9f9f9f9f9fa0p-11, 0x1.22941fbcf7966p-2, -0x1.76f5eb09628afp-56},
    {0x1.7f00000000000p-1, 0x1.017f405fd017fp-11, 0x1.2895a13de86a3p-2, 0x1.7ad24c13f040ep-56},
    {0x1.7d00000000000p-1, 0x1.7d05f417d05f4p-15, 0x1.2e8e2bae11d31p-2, -0x1.8f4cdb95ebdf9p-56},
    {0x1.7b00000000000p-1, -0x1.6efb8f899e55dp-12, 0x1.347dd9a987d55p-2, -0x1.4dd4c580919f8p-57},
    {0x1.7900000000000p-1, -0x1.6cdfa1d6cdfa2p-11, 0x1.3a64c556945eap-2, -0x1.c68651945f97cp-57},
    {0x1.7600000000000p-1, 0x1.f7390d2a6c406p-11, 0x1.404308686a7e4p-2, -0x1.0bcfb6082ce6dp-56},
    {0x1.7400000000000p-1, 0x1.745d1745d1746p-11, 0x1.4618bc21c5ec2p-2, 0x1.f42decdeccf1dp-56},
    {0x1.7200000000000p-1, 0x1.0a1fd1b7af017p-11, 0x1.4be5f957778a1p-2, -0x1.259b35b04813dp-57},
    {0x1.7000000000000p-1, 0x1.702e05c0b8170p-12, 0x1.51aad872df82dp-2, 0x1.3927ac19f55e3p-59},
    {0x1.6e00000000000p-1, 0x1.f76b4337c6cb1p-13, 0x1.5767717455a6cp-2, 0x1.526adb283660cp-56},
    {0x1.6c00000000000p-1, 0x1.6c16c16c16c17p-13, 0x1.5d1bdbf5809cap-2, 0x1.4236383dc7fe1p-56},
    {0x1.6a00000000000p-1, 0x1.3cd153729043ep-13, 0x1.62c82f2b9c795p-2, 0x1.7b7af915300e5p-57},
};

// Also the bits of the table's first c. reduce() relies on both uses: it takes the exponent and
// the row index as distances from this value, so it cannot change without rebuilding the table.
inline constexpr uint64_t gridStart = 0x3fe6a00000000000;  // the bits of 0.70703125
// The exponent e runs from -1022 to 1024 and needs at most 11 bits, which together with these 42
// fill the 53 of a double.
inline constexpr double ln2Hi = 0x1.62e42fefa3800p-1;        // 42 bits, so e ln2Hi is exact
// What ln2Hi leaves out of ln 2, about 5.5e-14. The product with e may round, as it is tiny beside
// the result, but it cannot be dropped: at e = 1000 it amounts to 5.5e-11, hundreds of units in
// the last place of 693.
inline constexpr double ln2Lo = 0x1.ef35793c76730p-45;

// An argument taken apart as x = 2^e z, with the grid point c nearest to z and the table row of
// that c. e is held as a double because it is only used in floating-point products.
struct Reduced {
    double z, c, e;
    const LogTableRow* row;
};

// Works on the bit pattern alone, without a branch or a division. It requires a positive normal x,
// which callers establish with inRange(); the exponent field of any other value does not give its
// scale. For x = 10, e is 3, z and c are both 1.25 and the row is 107.
__attribute__((always_inline)) inline Reduced reduce(double x)
{
    uint64_t ix;
    std::memcpy(&ix, &x, sizeof ix);
    // Subtracting gridStart first moves the step between exponents from powers of two to
    // 0.70703125 times them, so z straddles 1. The shift must be on a signed value to round down:
    // x = 0.5 lies below the start and gives e = -1 with z = 1, while x = 3 gives e = 2 with z =
    // 0.75.
    const int64_t e = static_cast<int64_t>(ix - gridStart) >> 52;
    // Taking e off the exponent field divides x by 2^e without touching the mantissa, so z is
    // exact.
    const uint64_t zBits = ix - (static_cast<uint64_t>(e) << 52);
    // Rounds to a multiple of 2^45 in the bit pattern: add half a step, then clear the low 45
    // bits. One such step is worth 2^-8 below 1 and 2^-7 from 1 on, because the spacing of doubles
    // doubles there. A carry out of the mantissa is harmless: a z just below 1 correctly becomes c
    // = 1.
    const uint64_t cBits = (zBits + (uint64_t(1) << 44)) & ~((uint64_t(1) << 45) - 1);
    Reduced out;
    std::memcpy(&out.z, &zBits, sizeof zBits);
    std::memcpy(&out.c, &cBits, sizeof cBits);
    out.e = static_cast<double>(e);
    // The index runs from 0 to 128 inclusive. A z just under 1.4140625 rounds up to that value,
    // 2^52 above gridStart, and so needs row 128; this is why the table has 129 rows and not 128.
    out.row = &logTable[(cBits - gridStart) >> 45];
    return out;
}

// The floating-point part, on doubles or on vectors of them.
template <typename V>
__attribute__((always_inline)) inline V logOfReduced(V z, V c, V e, V invCShort, V invCRest, V logCHi, V logCLo)
{
    // z and c are within a factor of two of each other, so their difference is representable. It
    // has at most 44 significant bits, which leaves room for the 9 of invCShort in the next
    // product.
    const V d = z - c;                // exact
    const V r1 = d * invCShort;       // exact
    const V r2 = d * invCRest;
    const V r = r1 + r2;
    // Recovers what the rounding of r1 + r2 lost; this works because r2 is much smaller than r1.
    // The order of operations matters here and in wLo and lo: a build that lets the compiler
    // reassociate floating-point arithmetic could reduce all three to zero.
    const V rLo = (r1 - r) + r2;      // (z - c) / c = r + rLo to far below r's last place
    const V rr = r * r;
    // Exact, as ln2Hi leaves enough low bits free for e.
    const V a = e * ln2Hi;
    const V w = a + logCHi;
    // The table's ln c stays within about 0.347 in magnitude, while a is 0 or at least 0.693. With
    // a = 0, w equals logCHi and this is 0.
    const V wLo = (a - w) + logCHi;   // exact: a is 0 or larger than ln c
    const V hi = w + r;
    // With e = 0 the tightest case is c = 1 - 2^-8, where ln c is about -0.0039 and r stays below
    // 0.002 in magnitude. With any other e, w is at least about 0.346. When w is 0, hi is r itself
    // and nothing is lost.
    const V lo = (w - hi) + r;        // exact: w is 0 or larger than r
    // ln(1 + r) without its first term, which is already in hi and lo: -r^2/2 + r^3/3 - r^4/4 +
    // r^5/5 - r^6/6 + r^7/7. Terms are grouped in pairs by powers of rr, which shortens the chain
    // of dependent operations. Regrouping them can change the last bit of results.
    const V series = rr * (-0.5 + r * (1.0 / 3)) +
                     (rr * rr) * ((-0.25 + r * 0.2) + rr * (-1.0 / 6 + r * (1.0 / 7)));
    // The small corrections are added to each other first and hi comes last, so that only the
    // final addition rounds at the size of the result. Adding them to hi one by one would round
    // each time.
    return hi + ((lo + (rLo + (wLo + (e * ln2Lo + logCLo)))) + series);
}

// True for positive normal numbers only. Both comparisons are false for a NaN, so it is turned
// away without a test of its own; zero and negative values fail the first, infinity the second.
inline bool inRange(double x)
{
    return x >= 0x1p-1022 && x <= 0x1.fffffffffffffp+1023;
}

inline double log(double x)
{
    // The std:: qualifier is needed: a plain log here would find this function and recurse without
    // end.
    if (!inRange(x))
        return std::log(x);
    const Reduced d = reduce(x);
    return logOfReduced<double>(d.z, d.c, d.e, d.row->invCShort, d.row->invCRest, d.row->logCHi, d.row->logCLo);
}

// Two doubles in one 16-byte compiler vector. Arithmetic applies lane by lane, and a plain double
// constant is spread over both lanes, which lets logOfReduced serve both types with one body.
typedef double Pair __attribute__((vector_size(16)));

// ln of both lanes: each lane the bits of fastlog::log.
__attribute__((always_inline)) inline Pair log(Pair x)
{
    const double x0 = x[0], x1 = x[1];
    // One unsuitable lane sends both through the scalar function, which decides for each lane
    // separately. For {2, 0} the first lane still takes the table path and gets its usual bits,
    // and the second gets minus infinity from std::log.
    if (!inRange(x0) || !inRange(x1))
        return Pair{log(x0), log(x1)};
    // The reduction and table lookup are done per lane, since the two arguments usually need
    // different rows; only the floating-point part runs on both at once.
    const Reduced d0 = reduce(x0), d1 = reduce(x1);
    return logOfReduced<Pair>(Pair{d0.z, d1.z}, Pair{d0.c, d1.c}, Pair{d0.e, d1.e},
                              Pair{d0.row->invCShort, d1.row->invCShort}, Pair{d0.row->invCRest, d1.row->invCRest},
                              Pair{d0.row->logCHi, d1.row->logCHi},
                              Pair{d0.row->logCLo, d1.row->logCLo});
}

} // namespace fastlog
