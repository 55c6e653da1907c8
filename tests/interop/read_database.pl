#!/usr/bin/perl
# Loads a database with Palm::PDB and prints what it found, one item a line,
# for a test to compare with what the file should hold:
#
#   name NAME / attributes N / version N / ctime N / mtime N / baktime N /
#   modnum N / type XXXX / creator XXXX / uniqueIDseed N / records N /
#   appinfo HEX / sortinfo HEX / record I ATTRIBUTES ID HEX
#
# Dates are printed as stored (seconds since 1904), attributes as the numbers
# their flags stand for.  A block that is absent is printed as "-".
use strict;
use warnings;
use Palm::PDB;
use Palm::Raw;

my ($path) = @ARGV;
die "usage: read_database.pl FILE\n" unless defined $path;

my $pdb = Palm::PDB->new();
$pdb->Load($path) or die "cannot load $path\n";

my %headerBits = (
	ResDB => 0x0001, ReadOnly => 0x0002, AppInfoDirty => 0x0004, Backup => 0x0008,
	OKToInstallNewer => 0x0010, ResetAfterInstall => 0x0020, CopyPrevention => 0x0040,
	Stream => 0x0080, Hidden => 0x0100, LaunchableData => 0x0200, Recyclable => 0x0400,
	Bundle => 0x0800, Open => 0x8000,
);
my $attributes = 0;
for my $flag (keys %headerBits) {
	$attributes |= $headerBits{$flag} if $pdb->{attributes}{$flag};
}

my $epoch1904 = 2082844800;
sub hexOf {
	my ($bytes) = @_;
	return defined $bytes && length $bytes ? unpack('H*', $bytes) : '-';
}

print "name $pdb->{name}\n";
print "attributes $attributes\n";
print "version $pdb->{version}\n";
printf "ctime %d\n", $pdb->{ctime} + $epoch1904;
printf "mtime %d\n", $pdb->{mtime} + $epoch1904;
printf "baktime %d\n", $pdb->{baktime} + $epoch1904;
print "modnum $pdb->{modnum}\n";
print "type $pdb->{type}\n";
print "creator $pdb->{creator}\n";
print "uniqueIDseed $pdb->{uniqueIDseed}\n";
my @records = @{$pdb->{records} || []};
printf "records %d\n", scalar @records;
print 'appinfo ', hexOf($pdb->{appinfo}), "\n";
print 'sortinfo ', hexOf($pdb->{sort}), "\n";
for my $i (0 .. $#records) {
	my $record = $records[$i];
	my $byte = 0;
	$byte |= 0x80 if $record->{attributes}{Delete};
	$byte |= 0x40 if $record->{attributes}{Dirty};
	$byte |= 0x20 if $record->{attributes}{Busy};
	$byte |= 0x10 if $record->{attributes}{Secret};
	if ($byte & 0xa0) {
		$byte |= 0x08 if $record->{attributes}{archive};
	} else {
		$byte |= $record->{category} & 0x0f;
	}
	printf "record %d %d %d %s\n", $i, $byte, $record->{id}, hexOf($record->{data});
}
