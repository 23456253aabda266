"""The pass/fail tally of a check script: every failed check prints a FAIL
line, the summary line closes the run and gives the exit status. VERDICT
finds the kernel proper's own closing line in its serial output."""
import re

VERDICT = re.compile(r'^(\d+) passed, (\d+) failed$', re.M)


class Tally:
    def __init__(self):
        self.passes = 0
        self.failures = []

    def check(self, cond, what):
        if cond:
            self.passes += 1
        else:
            self.failures.append(what)
            print('FAIL: ' + what)

    def summary(self, passed='passed'):
        """Prints "N passed, M failed" (PASSED names the first count);
        returns the exit status (1 on any failure)."""
        print('%d %s, %d failed' % (self.passes, passed, len(self.failures)))
        return 1 if self.failures else 0
