"""The pass/fail tally of a check script: every failed check prints a FAIL
line, the summary line closes the run and gives the exit status."""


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

    def summary(self):
        """Prints "N passed, M failed"; returns the exit status (1 on any failure)."""
        print('%d passed, %d failed' % (self.passes, len(self.failures)))
        return 1 if self.failures else 0
