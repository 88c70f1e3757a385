#!/usr/bin/env perl
# expandGases.pl TEMPLATE SUBSTITUTIONS: writes the template once per row of
# the substitutions file's pattern, with that row's MASS, NAME, GAS and NEXT
# put in and every other macro (P, STALE, ASG_*) left for the IOC to set.
use strict;
use warnings;

my ($templateFile, $substitutionsFile) = @ARGV;
die "usage: expandGases.pl TEMPLATE SUBSTITUTIONS\n" unless defined $substitutionsFile;

open(my $in, '<', $templateFile) or die "expandGases.pl: cannot read $templateFile: $!\n";
my $template = do { local $/; <$in> };
close $in;
$template =~ s/\A(?:#[^\n]*\n|[ \t]*\n)*//;
open($in, '<', $substitutionsFile) or die "expandGases.pl: cannot read $substitutionsFile: $!\n";
my $text = do { local $/; <$in> };
close $in;
$text =~ s/#[^\n]*//g;

my ($header) = $text =~ /pattern\s*\{([^}]*)\}/
    or die "expandGases.pl: no pattern in $substitutionsFile\n";
my @names = map { s/^\s+|\s+$//gr } split /,/, $header;
my $rows = $text =~ s/^.*?pattern\s*\{[^}]*\}//sr;
$rows =~ s/\}\s*$//;

my %expanded = map { $_ => 1 } qw(MASS NAME GAS NEXT);
my $count = 0;
while ($rows =~ /\{([^}]*)\}/g) {
    my @values;
    my $row = $1;
    while ($row =~ /\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]+))\s*,?/g) {
        push @values, defined $1 ? $1 : $2;
    }
    die "expandGases.pl: a row of $substitutionsFile has " . scalar(@values)
        . " values for " . scalar(@names) . " names\n" unless @values == @names;
    my %row;
    @row{@names} = @values;
    my $gas = $template;
    $gas =~ s{\$\((\w+)(?:=([^)]*))?\)}{
        !$expanded{$1} ? $& : exists $row{$1} ? $row{$1}
            : defined $2 ? $2 : die "expandGases.pl: no $1 for a gas\n"
    }ge;
    print "# $row{NAME}: $row{GAS}, mass $row{MASS}\n", $gas, "\n";
    $count++;
}
die "expandGases.pl: no gases in $substitutionsFile\n" unless $count;
