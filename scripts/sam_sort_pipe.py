"""SAM text streamed into `samtools sort`, so that a simulator never holds its whole output in memory."""
import subprocess


class SortPipe:
    """Collects SAM lines and feeds them to `samtools sort -o PATH -` in blocks; close() waits and indexes."""

    def __init__(self, path, header_lines, threads=2, quiet=False, block=20000):
        self.path = path
        self.block = block
        self.buf = list(header_lines)
        self.proc = subprocess.Popen(["samtools", "sort", "-@", str(threads), "-o", path, "-"],
                                     stdin=subprocess.PIPE, stderr=subprocess.DEVNULL if quiet else None)

    def append(self, line):
        self.buf.append(line)
        if len(self.buf) >= self.block:
            self._flush()

    def _flush(self):
        if self.buf:
            self.proc.stdin.write(("\n".join(self.buf) + "\n").encode())
            self.buf = []

    def close(self, index=True):
        self._flush()
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise SystemExit("samtools sort failed for " + self.path)
        if index:
            subprocess.run(["samtools", "index", self.path], check=True)
