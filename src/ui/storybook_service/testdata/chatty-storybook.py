# Stands in for Storybook's dev server: writes far more than the service
# keeps (lines of two-byte characters on both streams), then a last line,
# then listens on the port it was given until it is stopped. The last line
# comes a moment after the rest, so that the order in which the service
# reads the two pipes cannot put an earlier line after it.
import socket
import sys
import time

port = int(sys.argv[sys.argv.index("-p") + 1])
line = "é" * 99 + "\n"  # 199 bytes
for i in range(1000):
    (sys.stdout if i % 2 else sys.stderr).write(line)
sys.stdout.flush()
sys.stderr.flush()
time.sleep(0.3)
sys.stdout.write("last line of the chatter\n")
sys.stdout.flush()
sys.stderr.flush()
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
while True:
    c, _ = s.accept()
    c.close()
