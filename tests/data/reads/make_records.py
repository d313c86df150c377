#!/usr/bin/python3
"""Writes records.bam (every CIGAR operation, every aux type) and records.expected, the fields pysam reports
for each record: name, reference_end (-1 when none), aligned pairs (q:r, '-' for none), tags as SAM text.
Run from this folder with /usr/bin/python3 (pysam); the outputs are committed."""
import array
import pysam

header = {"HD": {"VN": "1.6", "SO": "unsorted"},
          "SQ": [{"SN": "chr1", "LN": 100000}, {"SN": "chr2", "LN": 5000}]}

cases = [
    # name, flag, tid, pos, mapq, cigar, seq (None: '*'), qual, mtid, mpos, tlen, tags
    ("m_only", 99, 0, 100, 60, "10M", "ACGTACGTAC", 30, 0, 200, 110, [("NM", 0, "C"), ("RG", "grp1", "Z")]),
    ("ins_del", 147, 0, 200, 40, "3M2I3M2D4M", "ACGTTACGTACG", 25, 0, 100, -110, [("MD", "3^AA4", "Z")]),
    ("clips", 0, 0, 300, 0, "2H3S5M1N4M2S1H", "NNACGTACGTACGT", 20, -1, -1, 0, [("XA", "x", "A")]),
    ("eq_diff_pad", 16, 1, 10, 255, "4=1X2P3=", "ACGTACGT", 35, -1, -1, 0, [("XS", -5, "c"), ("XT", 200, "C")]),
    ("back", 0, 1, 500, 10, "5M2B5M", "ACGTACGTAC", 10, -1, -1, 0, [("XI", -70000, "i"), ("XU", 3000000000, "I")]),
    ("unmapped", 4, -1, -1, 0, None, "GATTACA", 15, -1, -1, 0, [("XF", 1.5, "f"), ("XH", "1AE301", "H")]),
    ("arrays", 0, 0, 400, 50, "6M", "ACGTAC", 30, -1, -1, 0,
     [("Bc", array.array("b", [-1, 2, -3]), "B"), ("BC", array.array("B", [1, 255]), "B"),
      ("Bs", array.array("h", [-300, 300]), "B"), ("BS", array.array("H", [65535]), "B"),
      ("Bi", array.array("i", [-100000, 7]), "B"), ("BI", array.array("I", [4000000000]), "B"),
      ("Bf", array.array("f", [0.5, -2.25]), "B"), ("Be", array.array("b", []), "B"),
      ("XS", -300, "s"), ("XV", 60000, "S")]),
    ("noqual", 0, 0, 600, 30, "1S4M", "TACGT", None, -1, -1, 0, [("BI", "IIIII", "Z"), ("BD", "JJJJJ", "Z")]),
    ("noseq", 256, 0, 700, 30, "5M", None, None, -1, -1, 0, []),
    ("lead_ins", 0, 0, 800, 30, "2I4M", "GGACGT", 30, -1, -1, 0, [("PG", "prog", "Z")]),
    ("odd_name_len", 0, 0, 900, 30, "3M", "ACG", 30, -1, -1, 0, []),
]

with pysam.AlignmentFile("records.bam", "wb", header=header) as out:
    for name, flag, tid, pos, mapq, cigar, seq, qual, mtid, mpos, tlen, tags in cases:
        a = pysam.AlignedSegment(out.header)
        a.query_name = name
        a.flag = flag
        a.reference_id = tid
        a.reference_start = pos
        a.mapping_quality = mapq
        if cigar:
            a.cigarstring = cigar
        if seq:
            a.query_sequence = seq
            if qual is not None:
                a.query_qualities = pysam.qualitystring_to_array(chr(qual + 33) * len(seq))
        a.next_reference_id = mtid
        a.next_reference_start = mpos
        a.template_length = tlen
        for t, v, ty in tags:
            a.set_tag(t, v, value_type=None if ty == "B" else ty)
        out.write(a)

with pysam.AlignmentFile("records.bam", "rb") as f, open("records.expected", "w") as out:
    for a in f:
        end = a.reference_end if a.reference_end is not None else -1
        pairs = ",".join("%s:%s" % ("-" if q is None else q, "-" if r is None else r)
                         for q, r in (a.get_aligned_pairs() if a.cigartuples else []))
        tags = a.to_string().split("\t")[11:]
        out.write("\t".join([a.query_name, str(end), pairs or "."] + tags) + "\n")
