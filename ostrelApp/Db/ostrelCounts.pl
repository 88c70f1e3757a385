#!/usr/bin/env perl
# ostrelCounts.pl DATABASE > OUTPUT
#
# The database for a Base with the int64in record (3.16 and later): each
# count, a record(ai, ...) right below a line starting "# A count:",
# becomes an int64in, and its PREC line goes (an int64in has none). Before
# 3.16 the database is installed as it is: its counts are ai with PREC 0.
use strict;
use warnings;

@ARGV == 1 or die "usage: ostrelCounts.pl DATABASE > OUTPUT\n";
my ($path) = @ARGV;
open my $in, '<', $path or die "ostrelCounts.pl: cannot open $path: $!\n";

my ($marked, $inCount, $counts) = (0, 0, 0);
while (my $line = <$in>) {
    if ($marked) {
        $line =~ s/^record\(ai, /record(int64in, /
          or die "ostrelCounts.pl: $path:$.: a count is not record(ai, ...)\n";
        ($marked, $inCount) = (0, 1);
        $counts++;
    } elsif ($inCount) {
        $inCount = 0 if $line =~ /^\}/;
        next if $line =~ /^\s*field\(PREC,/;
    } elsif ($line =~ /^# A count:/) {
        $marked = 1;
    }
    print $line;
}
close $in;
die "ostrelCounts.pl: $path: a count marked at its end has no record\n"
  if $marked;
die "ostrelCounts.pl: $path: no count marked\n" unless $counts;
