"""Table cells shared by the benchmark page's sections."""


def mb(kb):
    return "%.1f" % (kb / 1024.0)


def yes(flag):
    return "yes" if flag else "**NO**"
