package quor.nolk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/** The verdict against the table that every implementation of it is tested against. */
class VerdictTableTest {
    private static List<String[]> rows() throws IOException {
        List<String[]> rows = new ArrayList<>();
        for (String line : Files.readAllLines(Path.of(System.getProperty("nolk.verdict.table")))) {
            if (!line.isEmpty() && !line.startsWith("#")) {
                rows.add(line.split("\t"));
            }
        }
        return rows;
    }

    private static List<Long> numbers(String cell) {
        List<Long> out = new ArrayList<>();
        if (!cell.equals("-")) {
            for (String v : cell.split(",")) {
                out.add(Long.parseLong(v));
            }
        }
        return out;
    }

    @Test
    void constantsAndCasesAgreeWithTheTable() throws IOException {
        int cases = 0;
        int constants = 0;
        for (String[] row : rows()) {
            if (row[0].equals("chance_fraction")) {
                assertEquals(Double.parseDouble(row[1]), Matches.CHANCE_FRACTION);
                ++constants;
            } else if (row[0].equals("identified_at")) {
                assertEquals(Double.parseDouble(row[1]), Matches.IDENTIFIED_AT);
                ++constants;
            } else if (row[0].equals("minimum_votes")) {
                assertEquals(Long.parseLong(row[1]), Matches.MINIMUM_VOTES);
                ++constants;
            } else if (row[0].equals("local_at")) {
                assertEquals(Double.parseDouble(row[1]), Matches.LOCAL_AT);
                ++constants;
            } else if (row[1].contains("/")) {
                // Records with their local runner-up, as an identify stream gives them.
                String what = row[0] + " peaks, records " + row[1] + (row.length > 5 ? ": " + row[5] : "");
                long peaks = Long.parseLong(row[0]);
                List<SpeedMatches.Match> list = new ArrayList<>();
                long id = 0;
                for (String cell : row[1].split(",")) {
                    String[] vm = cell.split("/");
                    long v = Long.parseLong(vm[0]);
                    list.add(new SpeedMatches.Match(id++, -7, v, 50 * v + 1000, 1.0, 1000, peaks,
                            NolkAudio.confidenceNative(peaks, v), Long.parseLong(vm[1])));
                }
                SpeedMatches m = new SpeedMatches(1000, peaks, 1, list);
                // The same records as Index.match gives them: the same verdict.
                List<Matches.Match> plain = new ArrayList<>();
                for (SpeedMatches.Match x : list) {
                    plain.add(new Matches.Match(x.id(), x.offset(), x.votes(), x.totalVotes(), x.runnerUp()));
                }
                Matches one = new Matches(1000, peaks, plain);
                assertEquals(row[3].equals("yes"), one.identified(), what);
                List<Long> acceptedPlain = new ArrayList<>();
                for (int i = 0; i < plain.size(); ++i) {
                    if (one.accepted(plain.get(i))) {
                        acceptedPlain.add((long) i);
                    }
                }
                assertEquals(numbers(row[4]), acceptedPlain, what);
                assertEquals(Double.parseDouble(row[2]), m.confidence(), 1e-9, what);
                assertEquals(row[3].equals("yes"), m.identified(), what);
                List<Long> accepted = new ArrayList<>();
                for (int i = 0; i < list.size(); ++i) {
                    if (m.accepted(list.get(i))) {
                        accepted.add((long) i);
                    }
                }
                assertEquals(numbers(row[4]), accepted, what);
                ++cases;
            } else {
                String what = row[0] + " peaks, votes " + row[1] + (row.length > 5 ? ": " + row[5] : "");
                // Frames and total votes do not enter the verdict; they are set to show it.
                List<Matches.Match> list = new ArrayList<>();
                long id = 0;
                for (long v : numbers(row[1])) {
                    list.add(new Matches.Match(id++, -7, v, 50 * v + 1000));
                }
                Matches m = new Matches(1000, Long.parseLong(row[0]), list);
                assertEquals(Double.parseDouble(row[2]), m.confidence(), 1e-9, what);
                assertEquals(row[3].equals("yes"), m.identified(), what);
                List<Long> accepted = new ArrayList<>();
                for (int i = 0; i < list.size(); ++i) {
                    if (m.accepted(list.get(i))) {
                        accepted.add((long) i);
                    }
                }
                assertEquals(numbers(row[4]), accepted, what);
                ++cases;
            }
        }
        assertEquals(4, constants, "the table has the four constants");
        assertEquals(true, cases > 0, "the table has cases");
    }
}
